#pragma once
// The release catalogue: the newest release file of each kind, read from the release server's JSON directory
// listing. Nothing is cached; every call lists the server again.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http/client.h"
#include "releases/release.h"

namespace kolvia::releases {

// One item of a directory listing. Missing or null members keep the zero value.
struct entry {
    std::string Name;
    std::int64_t Size = 0;
    bool IsDir = false;
};

// The listing body: only its first JSON value is read. JSON null is an empty listing; anything but an array of
// objects with members of the right types fails with the decoding error.
Result<std::vector<entry>> parseListing(std::string_view body);

// The newest file of kind in the listing (numeric major, minor, patch; the first listed wins a tie), skipping
// directories and names that do not match the kind's pattern; nullopt when none matches or kind is unknown.
// HasChecksum tells whether the listing also holds the release's ".sha256" side file.
std::optional<Release> newest(std::string_view kind, const std::vector<entry>& listing);

// The newest release of every kind of deviceType, in kinds order ("tar", "halvoimg", "raucb" for "Halvo"); an
// empty list when the listing holds none. The caller's context and client bound the request.
// Errors: "no releases for device type %q", the client's error unchanged, "<url>: <status text>",
// "<url>: decoding listing: <error>".
Result<std::vector<Release>> Latest(const Context& ctx, const http::Client& client, std::string_view deviceType);

}  // namespace kolvia::releases
