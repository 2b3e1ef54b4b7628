/*
 * Reads published SHA-256 side files. fetchChecksum downloads one with a byte cap and hands the
 * body to parseChecksumFile. That function splits the body with nonBlankLines, parses each line
 * with parseLine and keeps the digest that names the release. Digests are lower-cased on the way
 * in, so they compare directly with lower-case hex. Every line must parse, even a line for another
 * file.
 */
#include "releases/checksum.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/quote.h"
#include "releases/sha256.h"

namespace kolvia::releases {
namespace {

// An offending line is shown in errors, but never more of it than this.
constexpr std::size_t shownLineBytes = 80;

// name views into the caller's text, so a ChecksumLine is valid only while that text lives.
struct ChecksumLine {
    std::string digest;     // lower case
    std::string_view name;  // empty for a bare digest
};

// Only these six ASCII characters count; bytes above 0x7F are never blank.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Digits and a to f pass unchanged and A to F are shifted down, so 'C' becomes 'c'; anything else
// rejects the line.
std::optional<char> lowerHexDigit(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) return c;
    if (c >= 'A' && c <= 'F') return static_cast<char>(c - 'A' + 'a');
    return std::nullopt;
}

std::vector<std::string_view> nonBlankLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // With no '\n' left, find gives npos and min turns it into the text's end, so a last line
        // needs no newline; "ab\n\ncd" yields "ab" and "cd".
        const std::size_t end = std::min(text.find('\n'), text.size());
        if (const std::string_view line = trimBlanks(text.substr(0, end)); !line.empty()) lines.push_back(line);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

// Example: a 64-digit upper-case digest, two spaces and "*out/x.tar" give the lower-cased digest
// and the name "out/x.tar".
Result<ChecksumLine> parseLine(std::string_view line) {
    const auto notAChecksum = [&] {
        return fail("not a SHA-256 checksum line: {}", quote(line.substr(0, shownLineBytes)));
    };
    if (line.size() < sha256HexLength) return notAChecksum();
    ChecksumLine parsed;
    for (const char c : line.substr(0, sha256HexLength)) {
        const auto digit = lowerHexDigit(c);
        if (!digit) return notAChecksum();
        parsed.digest += *digit;
    }
    std::string_view rest = line.substr(sha256HexLength);
    if (rest.empty()) return parsed;
    // A 65th hex digit or any other character glued to the digest fails here rather than being cut
    // off.
    if (!isBlank(rest.front())) return notAChecksum();
    rest = trimBlanks(rest);
    if (rest.starts_with('*')) rest.remove_prefix(1);
    // A lone '*' leaves no name and fails.
    if (rest.empty()) return notAChecksum();
    parsed.name = rest;
    return parsed;
}

std::string_view lastPathElement(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string checksumFileName(std::string_view releaseName) {
    return std::string(releaseName) + ".sha256";
}

bool listsChecksumOf(const std::vector<entry>& listing, std::string_view releaseName) {
    const std::string sideFile = checksumFileName(releaseName);
    return std::any_of(listing.begin(), listing.end(),
                       [&](const entry& item) { return !item.IsDir && item.Name == sideFile; });
}

Result<std::string> parseChecksumFile(std::string_view text, std::string_view releaseName) {
    const std::vector<std::string_view> lines = nonBlankLines(text);
    if (lines.empty()) return fail("empty");
    std::optional<std::string> found;
    for (const std::string_view line : lines) {
        const ChecksumLine parsed = TRY(parseLine(line));
        if (parsed.name.empty()) {
            // Without a name a digest could belong to any of the files listed.
            if (lines.size() > 1) return fail("a bare digest among {} lines", lines.size());
            return parsed.digest;
        }
        // Lines naming other files are skipped; repeated lines for the release must agree.
        if (lastPathElement(parsed.name) != releaseName) continue;
        if (found && *found != parsed.digest) return fail("two different checksums for {}", quote(releaseName));
        found = parsed.digest;
    }
    if (!found) return fail("no checksum for {}", quote(releaseName));
    return *found;
}

Result<std::string> fetchChecksum(const Context& ctx, const http::Client& client, const std::string& url,
                                  std::string_view releaseName) {
    http::Request request;
    request.method = "GET";
    request.url = url;
    std::string body;
    const http::ResponseHandler handler{
        .head = [&](const http::ResponseHead& head) -> Status {
            if (head.status != 200) return fail("HTTP {}", head.statusText());
            return {};
        },
        .body = [&](std::string_view chunk) -> Status {
            // Checked before appending, so body never exceeds the cap: 4000 bytes held plus a
            // 200-byte chunk fails.
            if (body.size() + chunk.size() > maxChecksumFileBytes) {
                return fail("larger than {} bytes", maxChecksumFileBytes);
            }
            body.append(chunk);
            return {};
        },
    };
    TRY(client.send(ctx, request, handler));
    return parseChecksumFile(body, releaseName);
}

Error checksumMismatch(std::string_view releaseName, std::string_view expected, std::string_view got) {
    return Error(fmt::format("release {} failed its checksum: expected {}, got {}", releaseName, expected, got));
}

}  // namespace kolvia::releases
