/*
 * Chooses the transfer for a device type and, for a Halvo, follows it with an offlineUpdate
 * JSON-RPC call. Upgrade builds one HTTP client with the options' time limit and the host text,
 * then hands both to uploadForm for a Lumox or to upgradeHalvo. upgradeHalvo picks the first
 * matching entry of halvoEndpoints by file ending and uploads either as a form or as a raw body
 * with a filename query. It then reads the stored name, plus the host name for images, from the
 * device's JSON answer through parseUploadAnswer and passes them as the call's parameters.
 */
#include "network/upgrade.h"

#include <fmt/format.h>

#include <array>

#include "core/json.h"
#include "core/quote.h"
#include "network/rpc.h"
#include "network/upload.h"

namespace kolvia::network {
namespace {

// Archive goes as a form upload, Bundle and Image as raw bodies. Only Image also needs the host
// name.
enum class HalvoFile { Archive, Bundle, Image };

struct HalvoEndpoint {
    std::string_view ending;
    HalvoFile file;
    std::string_view path;
};

// Checked in this order; the first ending that fits decides.
constexpr std::array<HalvoEndpoint, 3> halvoEndpoints{{
    {".tar", HalvoFile::Archive, "/upload_update"},
    {".raucb", HalvoFile::Bundle, "/upload_bundle"},
    {".halvoimg", HalvoFile::Image, "/upload_image"},
}};

// What a Halvo answers to a successful upload.
struct uploadAnswer {
    // These members stay empty when the answer lacks the key, which upgradeHalvo treats as a
    // failure.
    std::string Filename;
    std::string Hostname;
};

Result<uploadAnswer> parseUploadAnswer(std::string_view answer) {
    // Parsing stays within answerLimits. A text that is no JSON fails here, and upgradeHalvo
    // reports it as an unexpected answer.
    const json::Json value = TRY(json::parse(answer, answerLimits));
    uploadAnswer parsed;
    // JSON null leaves both members empty; an array, a text or a number is no answer object.
    if (value.is_null()) return parsed;
    if (!value.is_object()) return fail("json: cannot unmarshal {} into uploadAnswer", json::typeName(value));
    TRY(json::read(value, "filename", parsed.Filename));
    TRY(json::read(value, "hostname", parsed.Hostname));
    return parsed;
}

}  // namespace

// Keeps only unreserved characters. For example, "my file.raucb" becomes "my+file.raucb", and the
// two UTF-8 bytes of "ä" become "%C3%A4".
std::string queryEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            escaped += c;
        } else if (c == ' ') {
            escaped += '+';
        } else {
            escaped += fmt::format("%{:02X}", u);
        }
    }
    return escaped;
}

Status Upgrade(const Context& ctx, std::string_view ip, std::string_view deviceType, const std::string& filePath,
               const Progress& onProgress, const UpgradeOptions& options) {
    // One client serves the upload and, for a Halvo, the JSON-RPC call, so each of them gets the
    // same time limit.
    const http::Client client(http::ClientOptions{.timeout = options.timeLimit});
    const std::string host = httpHost(ip, options.httpPort);
    // Type names match exactly and case-sensitively; "lumox" falls through to the error.
    if (deviceType == "Lumox") {
        // A Lumox starts installing by itself; any answer with status 200 is success, whatever it says.
        TRY(uploadForm(ctx, client, fmt::format("http://{}/upload/upgrade", host), filePath, "application/gzip",
                       onProgress));
        return {};
    }
    if (deviceType == "Halvo") return upgradeHalvo(ctx, client, host, filePath, onProgress);
    return fail("can't update a device of type {}", quote(deviceType));
}

Status upgradeHalvo(const Context& ctx, const http::Client& client, std::string_view host, const std::string& filePath,
                    const Progress& onProgress) {
    const std::string name = baseName(filePath);
    // Used only for raw uploads; a form upload carries the name in its own part header instead.
    const std::string query = "?filename=" + queryEscape(name);
    const HalvoEndpoint* endpoint = nullptr;
    // The first ending that matches wins, so "x.tar" goes to /upload_update. An unknown ending is
    // refused before any byte is sent.
    for (const HalvoEndpoint& candidate : halvoEndpoints) {
        if (name.ends_with(candidate.ending)) {
            endpoint = &candidate;
            break;
        }
    }
    if (endpoint == nullptr) return fail("not a Halvo update file: {}", quote(name));

    const std::string url = fmt::format("http://{}{}", host, endpoint->path);
    const std::string answer = endpoint->file == HalvoFile::Archive
                                   ? TRY(uploadForm(ctx, client, url, filePath, "application/x-tar", onProgress))
                                   : TRY(uploadRaw(ctx, client, url + query, filePath, onProgress));

    const auto parsed = parseUploadAnswer(answer);
    // A missing Filename is as bad as an unparsable answer. The answer is quoted cut to 200 bytes.
    if (!parsed || parsed->Filename.empty()) return fail("upload: unexpected answer {}", quote(cutText(answer)));
    std::vector<json::OrderedJson> params{parsed->Filename};
    if (endpoint->file == HalvoFile::Image) {
        if (parsed->Hostname.empty()) return fail("upload: no hostname in the answer {}", quote(cutText(answer)));
        params.emplace_back(parsed->Hostname);
    }

    // A transport or RPC error returns through TRY. A clean false answer becomes its own error.
    const bool started = TRY(callRPCBool(ctx, client, host, "offlineUpdate", params));
    if (!started) return fail("offlineUpdate: the device did not start the update");
    return {};
}

}  // namespace kolvia::network
