#pragma once
// Many HTTP requests at once without a thread each: one thread of the client's own drives eight libcurl multi
// handles, each with a connection cache that only that thread touches; a server's requests always go to the same
// handle, so they find its connections again. Requests behave exactly as Client::fetch does (proxies, CA bundle,
// redirects, header checks, exact Content-Length, the same error texts); only the waiting differs.
//
// Descriptors: one socket per running request, and at most 256 idle connections kept for reuse (a request that
// follows another to the same server from its done call finds the connection again), plus four of its own.

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/http/client.h"

namespace kolvia::http {

class AsyncClient {
public:
    // options.timeout is the overall limit per request, counted from fetch().
    explicit AsyncClient(ClientOptions options = {});
    // Ends the running requests (each still gets its done call, with a Cancelled error) and joins the thread.
    // Not from inside a done call.
    ~AsyncClient();
    AsyncClient(const AsyncClient&) = delete;
    AsyncClient& operator=(const AsyncClient&) = delete;

    using Done = std::move_only_function<void(Result<Response>)>;

    // Starts request under ctx. Callable from any thread, also from inside a done call. done runs exactly once,
    // on the client's thread, with the collected answer (body at most maxBody bytes) or with the error that
    // Client::fetch gives for the same failure. When ctx ends, its running requests end at once. done must not
    // block; a streamed request body is read on the client's thread too.
    void fetch(const Context& ctx, Request request, Done done, std::size_t maxBody = std::size_t{64} << 20);

    const ClientOptions& options() const { return options_; }

private:
    struct Job;
    struct Inbox;
    struct Shard;
    class Loop;

    ClientOptions options_;
    std::shared_ptr<Inbox> inbox_;
    std::jthread thread_;
};

}  // namespace kolvia::http
