/*
 * Parses a multipart/form-data upload as it arrives. multipart_boundary takes the boundary from
 * the request's Content-Type. MultipartReader is then fed body chunks of any size: it checks the
 * opening boundary line, collects the part's header lines, streams the part's bytes to the data
 * sink and requires the closing boundary. Content-Type and Content-Disposition parameters both go
 * through header_params, which calls unquote for quoted values. on_headers runs once, after the
 * headers and before any data; finish must follow the last chunk so that a cut-off body is
 * refused.
 */
#include "devsim/multipart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace kolvia::devsim {

namespace {

// Far above the two header lines of a real upload; a client that sends more is broken.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

// ASCII case-insensitive comparison; strings of different length never match.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Strips only spaces and tabs, the whitespace allowed around header parameters.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Returns -1 for any character that is not a hexadecimal digit; callers treat that as a bad
// escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes a code point as one to four UTF-8 bytes. For example, 0xE9 gives 0xC3 (0xC0 | 0xE9 >> 6)
// and then 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Parameters of a header value such as `form-data; name="file"; filename="a.tar"`, names lower-cased.
Expected<std::map<std::string, std::string>> header_params(std::string_view value) {
    // Everything before the first ';' is the main value and is skipped here, so a value without
    // ';' yields an empty map.
    std::map<std::string, std::string> params;
    auto semi = value.find(';');
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
    while (true) {
        rest = trim(rest);
        if (rest.empty()) break;
        auto eq = rest.find('=');
        if (eq == std::string_view::npos)
            return std::unexpected(fmt::format("parameter without value in \"{}\"", value));
        std::string name(trim(rest.substr(0, eq)));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        rest = trim(rest.substr(eq + 1));
        std::string parsed;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t end = 1;
            while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
            if (end >= rest.size()) return std::unexpected(fmt::format("unterminated quoted value in \"{}\"", value));
            auto unquoted = unquote(rest.substr(0, end + 1));
            if (!unquoted) return std::unexpected(unquoted.error());
            parsed = std::move(*unquoted);
            rest.remove_prefix(end + 1);
        } else {
            // An unquoted value runs to the next ';' or the end. `rest` keeps that ';' so the
            // separator check below consumes it.
            auto end = rest.find(';');
            parsed = std::string(trim(rest.substr(0, end)));
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        }
        // A repeated parameter name keeps the last value.
        params[name] = std::move(parsed);
        rest = trim(rest);
        if (!rest.empty()) {
            if (rest.front() != ';') return std::unexpected(fmt::format("expected ';' in \"{}\"", value));
            rest.remove_prefix(1);
        }
    }
    return params;
}

}  // namespace

// The media type is compared case-insensitively. The boundary must be 1 to 70 characters; for
// example, `multipart/form-data; boundary=xyz` gives "xyz".
Expected<std::string> multipart_boundary(std::string_view content_type) {
    auto semi = content_type.find(';');
    if (!iequals(trim(content_type.substr(0, semi)), "multipart/form-data")) {
        return std::unexpected(fmt::format("content type \"{}\" is not multipart/form-data", content_type));
    }
    auto params = header_params(content_type);
    if (!params) return std::unexpected(params.error());
    auto it = params->find("boundary");
    if (it == params->end() || it->second.empty() || it->second.size() > 70) {
        return std::unexpected(fmt::format("content type \"{}\" has no usable boundary", content_type));
    }
    return it->second;
}

Expected<std::string> unquote(std::string_view q) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') {
        return std::unexpected(fmt::format("{} is not a quoted text", q));
    }
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (q[i] != '\\') {
            out += q[i];
            continue;
        }
        if (++i >= q.size()) return std::unexpected("quoted text ends in a backslash");
        const char c = q[i];
        auto hex = [&](std::size_t digits) -> Expected<std::uint32_t> {
            // `i` points at the escape letter, so the digits are q[i+1] to q[i+digits]. In `\x4`,
            // i is 1 and 1+2 is not below the size 3, so it fails.
            if (i + digits >= q.size()) return std::unexpected("short escape in quoted text");
            std::uint32_t v = 0;
            for (std::size_t k = 1; k <= digits; ++k) {
                int h = hex_value(q[i + k]);
                if (h < 0) return std::unexpected("bad hexadecimal escape in quoted text");
                v = v * 16 + static_cast<std::uint32_t>(h);
            }
            i += digits;
            return v;
        };
        switch (c) {
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case '\'':
                out += '\'';
                break;
            case 'x': {
                auto v = hex(2);
                if (!v) return std::unexpected(v.error());
                out += static_cast<char>(*v);  // a raw byte, not a code point
                break;
            }
            case 'u':
            case 'U': {
                auto v = hex(c == 'u' ? 4 : 8);
                if (!v) return std::unexpected(v.error());
                append_utf8(out, *v);
                break;
            }
            default:
                // Three octal digits make one byte: \101 gives 1*64 + 0*8 + 1 = 65.
                if (c >= '0' && c <= '7' && i + 2 < q.size()) {
                    int v = (c - '0') * 64 + (q[i + 1] - '0') * 8 + (q[i + 2] - '0');
                    out += static_cast<char>(v);
                    i += 2;
                    break;
                }
                return std::unexpected(fmt::format("unknown escape \\{} in quoted text", c));
        }
    }
    return out;
}

// delimiter_ is the boundary as it appears after data: CRLF, "--", then the boundary. Searching
// for it keeps the CRLF before the boundary out of the file.
MultipartReader::MultipartReader(std::string boundary, std::function<Expected<void>()> on_headers, DataSink on_data)
    : boundary_(std::move(boundary)),
      delimiter_("\r\n--" + boundary_),
      on_headers_(std::move(on_headers)),
      on_data_(std::move(on_data)) {}

// Looks for the header name without regard to case; the first matching line wins, and nullopt
// means no line matched.
std::optional<std::string> MultipartReader::header(std::string_view name) const {
    for (const auto& line : header_lines_) {
        auto colon = line.find(':');
        if (colon != std::string::npos && iequals(trim(std::string_view(line).substr(0, colon)), name)) {
            return std::string(trim(std::string_view(line).substr(colon + 1)));
        }
    }
    return std::nullopt;
}

// Appends the chunk, then runs step until one call neither changes state nor consumes bytes, which
// means more input is needed. Unconsumed bytes wait in pending_ for the next chunk, and the first
// error ends the call.
Expected<void> MultipartReader::feed(std::string_view chunk) {
    pending_.append(chunk);
    while (true) {
        const State before = state_;
        const std::size_t size_before = pending_.size();
        auto stepped = step();
        if (!stepped) return stepped;
        if (state_ == before && pending_.size() == size_before) return {};
    }
}

Expected<void> MultipartReader::step() {
    switch (state_) {
        // Compares only the bytes received so far, so a wrong first byte fails at once, while a
        // short correct prefix waits. With boundary "b" the line is "--b\r\n"; a chunk of "--"
        // waits.
        case State::Opening: {
            const std::string opening = "--" + boundary_ + "\r\n";
            const std::size_t n = std::min(opening.size(), pending_.size());
            if (pending_.compare(0, n, opening, 0, n) != 0) {
                return std::unexpected("the form does not start with its boundary line");
            }
            if (pending_.size() < opening.size()) return {};
            pending_.erase(0, opening.size());
            state_ = State::Headers;
            return {};
        }
        case State::Headers: {
            // A part with no headers begins with CRLF: end is 0 and only those 2 bytes are erased.
            // Otherwise end marks the blank line, and the block plus its CRLFCRLF (end + 4) is
            // erased. parse_headers then refuses a part without Content-Disposition.
            std::size_t end = pending_.starts_with("\r\n") ? 0 : pending_.find("\r\n\r\n");
            if (end == std::string::npos) {
                // Limits how much is buffered while the blank line after the headers has not
                // arrived.
                if (pending_.size() > kMaxHeaderBytes) return std::unexpected("the form part's headers are too long");
                return {};
            }
            std::string_view block(pending_.data(), end);
            while (!block.empty()) {
                auto eol = block.find("\r\n");
                header_lines_.emplace_back(block.substr(0, eol));
                block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
            }
            pending_.erase(0, end == 0 ? 2 : end + 4);
            state_ = State::Data;
            if (auto parsed = parse_headers(); !parsed) return parsed;
            return on_headers_ ? on_headers_() : Expected<void>{};
        }
        case State::Data: {
            auto found = pending_.find(delimiter_);
            // Without a delimiter in pending_, the last delimiter_.size() - 1 bytes are held back,
            // because they may begin a delimiter split across chunks. With boundary "b" the
            // delimiter is 5 bytes, so of 10 pending bytes 6 go to the sink and 4 wait.
            const std::size_t emit =
                found != std::string::npos ? found : pending_.size() - std::min(pending_.size(), delimiter_.size() - 1);
            if (emit > 0 && !on_data_(std::string_view(pending_.data(), emit))) {
                return std::unexpected("storing the uploaded file failed");
            }
            if (found != std::string::npos) {
                pending_.erase(0, found + delimiter_.size());
                state_ = State::Closing;
            } else {
                pending_.erase(0, emit);
            }
            return {};
        }
        // After the delimiter comes CRLF, which starts another part and is refused, or "--", which
        // ends the form. It waits until both bytes are there.
        case State::Closing:
            if (pending_.size() < 2) return {};
            if (pending_.starts_with("\r\n")) return std::unexpected("the form holds more than one part");
            if (!pending_.starts_with("--")) return std::unexpected("the form's closing boundary is malformed");
            pending_.erase(0, 2);
            state_ = State::Done;
            return {};
        case State::Done:
            // Only a prefix of CRLF may follow the closing boundary: nothing, "\r" or "\r\n".
            // Anything longer or different is refused.
            if (!std::string_view("\r\n").starts_with(pending_)) {
                return std::unexpected("data follows the form's closing boundary");
            }
            return {};
    }
    return {};
}

// Content-Disposition must be form-data. The name and filename parameters are stored when present;
// a missing one leaves its field unchanged.
Expected<void> MultipartReader::parse_headers() {
    auto disposition = header("Content-Disposition");
    if (!disposition) return std::unexpected("the form part has no Content-Disposition header");
    if (!iequals(trim(std::string_view(*disposition).substr(0, disposition->find(';'))), "form-data")) {
        return std::unexpected(fmt::format("the form part's disposition \"{}\" is not form-data", *disposition));
    }
    auto params = header_params(*disposition);
    if (!params) return std::unexpected(fmt::format("the form part's Content-Disposition: {}", params.error()));
    if (auto it = params->find("name"); it != params->end()) field_name_ = it->second;
    if (auto it = params->find("filename"); it != params->end()) filename_ = it->second;
    return {};
}

// Only the Done state counts, so a body that stops inside the data fails here even though every
// feed succeeded.
Expected<void> MultipartReader::finish() {
    if (state_ != State::Done) return std::unexpected("the form ended before its closing boundary");
    return {};
}

}  // namespace kolvia::devsim
