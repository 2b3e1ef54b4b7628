#pragma once
// Handing a downloaded release file to a device the way its type expects. A Lumox takes every release as a
// form upload and starts the update by itself; a Halvo takes each kind of file on an endpoint of its own, names
// the stored upload in its answer, and starts the update only when asked through "offlineUpdate".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http/client.h"
#include "core/progress.h"

namespace kolvia::network {

// What an update may vary. The defaults are the devices' real port and the uploads' limit; tests move the port.
struct UpgradeOptions {
    std::uint16_t httpPort = 80;
    // Overall limit of each request: the upload, and for a Halvo the JSON-RPC call after it.
    std::chrono::milliseconds timeLimit{std::chrono::seconds(1200)};
};

// Uploads filePath to the device at ip ("Lumox" or "Halvo", exact) and, for a Halvo, starts its update.
// onProgress sees the fraction of the file sent, possibly from the HTTP client's thread.
// Errors: "can't update a device of type %q", "not a Halvo update file: %q", the transfer's errors unchanged
// ("upload: <status>: <text>", the client's and the file system's), "upload: unexpected answer %q",
// "upload: no hostname in the answer %q", the JSON-RPC call's errors unchanged, and
// "offlineUpdate: the device did not start the update".
Status Upgrade(const Context& ctx, std::string_view ip, std::string_view deviceType, const std::string& filePath,
               const Progress& onProgress, const UpgradeOptions& options = {});

// The Halvo procedure: endpoint and transfer by the file name's ending (".tar", ".raucb", ".halvoimg"), then
// "offlineUpdate" with the stored name (and, for an image, the device's host name). host is httpHost's form.
Status upgradeHalvo(const Context& ctx, const http::Client& client, std::string_view host, const std::string& filePath,
                    const Progress& onProgress);

// A URL query component: letters, digits and - . _ ~ kept, a blank as +, every other byte as %XX.
std::string queryEscape(std::string_view text);

}  // namespace kolvia::network
