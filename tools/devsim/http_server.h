#pragma once

// The HTTP side of a simulated device: JSON-RPC at "/api", the upload endpoints, a small status page, and
// the HTTP-level faults. The only file that includes cpp-httplib.

#include <cstdint>
#include <memory>
#include <string>

#include "devsim/config.h"
#include "devsim/rpc.h"

namespace kolvia::devsim {

class HttpServer {
public:
    // Binds the port (0 picks a free one); serve() starts answering for the device.
    static Expected<std::unique_ptr<HttpServer>> bind(const std::string& ip, std::uint16_t port);
    void serve(DeviceState& state);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    // Closes the listening socket and wakes waiting handlers, without waiting for them.
    void request_stop();
    // Also waits for the server's threads to end.
    void stop();

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kolvia::devsim
