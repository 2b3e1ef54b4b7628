#pragma once
// Sending a local release file to a device's HTTP upload endpoint: as the one part of a multipart form or as the
// raw body, always with its exact length declared and the file streamed from disk, never held in memory. The
// device's answer comes back as its bytes (at most 1 MiB) or as a short readable error. Nothing here knows about
// device types; the update procedures choose endpoint, form and content type.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http/client.h"
#include "core/progress.h"
#include "network/answer.h"

namespace kolvia::network {

// What a read did: how many bytes it put into the buffer, and why it stopped, if it failed. Both may be set.
// A count of 0 without an error is the end of the data.
struct ReadResult {
    std::size_t count = 0;
    std::optional<Error> error;
};

class Reader {
public:
    virtual ~Reader() = default;
    virtual ReadResult read(std::span<char> buffer) = 0;
};

// Counts the bytes that come out of r and reports read / total, capped at 1, to onProgress. A total of 0 or less
// turns reporting off. It runs on whatever thread the HTTP client reads the request body on, so onProgress
// must be safe to call from there.
struct progressReader {
    Reader& r;
    std::int64_t total = 0;
    std::int64_t read = 0;
    Progress onProgress;

    // r's count and error unchanged; the count is added also when r fails part-way.
    ReadResult Read(std::span<char> buffer);
};

// POSTs length bytes of body with the given Content-Type and returns the answer's body (at most
// maxAnswerBytes) when the status is 200. The declared length is taken as given: a body that turns out shorter
// or longer fails the request. Errors: the client's and the body's errors unchanged, "upload: <status text>:
// <errorText of the answer>" for any other status.
Result<std::string> post(const Context& ctx, const http::Client& client, const std::string& url, Reader& body,
                         std::int64_t length, std::string_view contentType);

// The file at filePath as the part "file" of a multipart/form-data body, with contentType as the part's type.
// onProgress sees the file's bytes only, not the form around them.
Result<std::string> uploadForm(const Context& ctx, const http::Client& client, const std::string& url,
                               const std::string& filePath, std::string_view contentType, const Progress& onProgress);

// The file at filePath as the whole body, typed "application/octet-stream".
Result<std::string> uploadRaw(const Context& ctx, const http::Client& client, const std::string& url,
                              const std::string& filePath, const Progress& onProgress);

// What a device's error answer says: the "error" text of a JSON object answer when it is a non-empty text (read
// within answerLimits),
// else the answer itself without surrounding white space, cut to 200 bytes followed by "…".
std::string errorText(std::string_view answer);

// text when it is at most 200 bytes long, else its first 200 bytes followed by "…". The cut counts bytes.
std::string cutText(std::string_view text);

// The last element of a path, as the form's file name and the upload's name on the device.
std::string baseName(std::string_view path);

// The multipart pieces around the file's bytes, for a boundary of 60 hexadecimal digits: the prefix is 138
// bytes plus the lengths of the quoted file name and the content type, the suffix always 68 bytes.
std::string formPrefix(std::string_view boundary, std::string_view fileName, std::string_view contentType);
std::string formSuffix(std::string_view boundary);

// A fresh boundary: 30 bytes from the system's cryptographically secure source, as 60 lower-case hex digits.
Result<std::string> newBoundary();

// Test seam: every following form upload uses boundary instead of a random one; an empty text restores
// random boundaries. Set it while no upload runs.
void setBoundaryForTesting(std::string boundary);

}  // namespace kolvia::network
