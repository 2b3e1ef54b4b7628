// Prints the HTTP client's request rate on kept-alive connections (one thread, then several sharing one client),
// how many connections that took, and how long send() takes to return after its context is cancelled.
//
//   core_http_bench [requests per thread, default 2000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/http/client.h"
#include "tests/support/http_server.h"

namespace {

using namespace kolvia;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

struct RateResult {
    double perSecond = 0;
    std::size_t connections = 0;
    int failures = 0;
};

RateResult measureRate(const http::Client& client, const std::string& url, int threads, int perThread) {
    std::mutex mu;
    std::set<std::string> ports;
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                for (int i = 0; i < perThread; ++i) {
                    auto response = client.fetch(Context::background(), http::Request{.url = url});
                    if (!response || response->head.status != 200) {
                        ++failures;
                        continue;
                    }
                    std::lock_guard lock(mu);
                    ports.insert(response->body);
                }
            });
        }
    }
    const Seconds took = Clock::now() - start;
    return {threads * perThread / took.count(), ports.size(), failures.load()};
}

// Microseconds from cancel() to send() returning, for a transfer stalled after its first chunk.
double cancelLatencyMicros(const http::Client& client, const std::string& url) {
    auto [ctx, cancel] = withCancel(Context::background());
    std::atomic<Clock::rep> cancelledAt{0};
    std::jthread canceller;
    http::ResponseHandler handler{
        .head = [](const http::ResponseHead&) -> Status { return {}; },
        .body = [&, cancel = cancel](std::string_view) -> Status {
            if (!canceller.joinable()) {
                canceller = std::jthread([&, cancel] {
                    std::this_thread::sleep_for(20ms);
                    cancelledAt = Clock::now().time_since_epoch().count();
                    cancel();
                });
            }
            return {};
        },
    };
    (void)client.send(ctx, http::Request{.url = url}, handler);
    const auto returnedAt = Clock::now();
    canceller.join();
    return std::chrono::duration<double, std::micro>(returnedAt -
                                                     Clock::time_point(Clock::duration(cancelledAt.load())))
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    const int perThread = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    std::atomic<bool> stopping{false};
    test::TestHttpServer server([&](httplib::Server& s) {
        s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::to_string(req.remote_port), "text/plain");
        });
        s.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
                if (offset == 0) return sink.write("first", 5);
                for (int i = 0; i < 500 && !stopping; ++i) std::this_thread::sleep_for(10ms);
                return false;
            });
        });
    });
    http::Client client(http::ClientOptions{.timeout = 10s});

    for (const int threads : {1, 4, 8}) {
        const RateResult r = measureRate(client, server.url("/port"), threads, perThread);
        std::printf("GET, %d thread(s) x %d: %.0f requests/s, %zu connection(s), %d failure(s)\n", threads, perThread,
                    r.perSecond, r.connections, r.failures);
    }

    std::vector<double> latencies;
    for (int i = 0; i < 20; ++i) latencies.push_back(cancelLatencyMicros(client, server.url("/stall")));
    std::sort(latencies.begin(), latencies.end());
    std::printf("cancel -> send() returns: median %.0f us, max %.0f us (20 runs)\n", latencies[latencies.size() / 2],
                latencies.back());
    stopping = true;
    return 0;
}
