// Prints the blocking HTTP client's request rate on kept-alive connections (one thread, then several sharing one
// client), how many connections that took, and how long send() takes to return after its context is cancelled.
// Then the same for the asynchronous client with many requests in flight on its one thread: the request rate,
// the time of a wave of slow requests against the time of one, memory per request in flight, and how long the
// requests of a cancelled context take to end.
//
//   core_http_bench [requests per thread, default 2000] [most requests in flight, default 4096]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/http/async_client.h"
#include "core/http/client.h"
#include "core/limits.h"
#include "tests/support/http_server.h"
#include "tests/support/slow_http_server.h"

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

// Counts the done calls of an AsyncClient and lets the bench wait for a number of them.
class DoneCounter {
public:
    http::AsyncClient::Done add() {
        return [this](Result<http::Response> result) {
            timespec cpu{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
            std::lock_guard lock(mu_);
            if (!result || result->head.status != 200) ++failures_;
            ++done_;
            clientCpu_ = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
            cv_.notify_all();
        };
    }
    void waitFor(std::size_t count) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_ >= count; });
    }
    int failures() {
        std::lock_guard lock(mu_);
        return failures_;
    }
    // CPU time that the client's thread had used by the latest done call, in seconds.
    double clientCpu() {
        std::lock_guard lock(mu_);
        return clientCpu_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t done_ = 0;
    int failures_ = 0;
    double clientCpu_ = 0;
};

// Resident memory of the process in KiB.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Requests per second with `window` requests kept in flight: each done call starts the next request.
void asyncRate(const test::SlowHttpServer& server, std::size_t window, std::size_t total) {
    DoneCounter counter;
    std::atomic<std::size_t> started{0};
    // Made after what its done calls use, and ended before: the last done call may still be running.
    std::optional<http::AsyncClient> client;
    client.emplace(http::ClientOptions{.timeout = 30s});
    std::function<void()> startOne = [&] {
        const std::size_t index = started.fetch_add(1);
        if (index >= total) return;
        auto done = counter.add();
        client->fetch(Context::background(), http::Request{.url = server.url("/fast", index % server.hosts())},
                      [&, done = std::move(done)](Result<http::Response> result) mutable {
                          done(std::move(result));
                          startOne();
                      });
    };
    const std::size_t connectionsBefore = server.connectionsAccepted();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < window; ++i) startOne();
    counter.waitFor(total);
    const Seconds took = Clock::now() - start;
    client.reset();
    std::printf("async GET to %zu server(s), %zu in flight x %zu: %.0f requests/s, %zu connection(s), %d failure(s)\n",
                server.hosts(), window, total, static_cast<double>(total) / took.count(),
                server.connectionsAccepted() - connectionsBefore, counter.failures());
}

// A wave of `count` requests that each wait `delay` at the server, against one such request alone.
void asyncWave(const test::SlowHttpServer& server, std::size_t count, std::chrono::milliseconds delay) {
    http::AsyncClient client(http::ClientOptions{.timeout = 30s});
    const std::string path = fmt::format("/delay/{}", delay.count());
    double clientCpu = 0;
    auto timeOf = [&](std::size_t n, long* peakKiB) {
        DoneCounter counter;
        const long before = residentKiB();
        const auto start = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            client.fetch(Context::background(), http::Request{.url = server.url(path, i % server.hosts())},
                         counter.add());
        }
        // Half-way through the wait, every request is in flight.
        std::this_thread::sleep_for(delay / 2);
        if (peakKiB != nullptr) *peakKiB = residentKiB() - before;
        counter.waitFor(n);
        if (counter.failures() != 0) std::printf("  %d failure(s)\n", counter.failures());
        clientCpu = counter.clientCpu() - clientCpu;
        return Seconds(Clock::now() - start).count();
    };
    const double one = timeOf(1, nullptr);
    long growthKiB = 0;
    const double wave = timeOf(count, &growthKiB);
    std::printf(
        "async wave of %zu requests of %lld ms to %zu server(s): %.3f s, one alone %.3f s (%.2fx); "
        "client thread %.0f us CPU and %.1f KiB more resident per request in flight\n",
        count, static_cast<long long>(delay.count()), server.hosts(), wave, one, wave / one,
        clientCpu * 1e6 / static_cast<double>(count), static_cast<double>(growthKiB) / static_cast<double>(count));
}

// Microseconds from cancel() until every request of the cancelled context has had its done call.
void asyncCancelLatency(const test::SlowHttpServer& server, std::size_t count) {
    http::AsyncClient client;
    std::vector<double> lags;
    for (int run = 0; run < 10; ++run) {
        auto [ctx, cancel] = withCancel(Context::background());
        DoneCounter counter;
        for (std::size_t i = 0; i < count; ++i) {
            client.fetch(ctx, http::Request{.url = server.url("/never", i % server.hosts())}, counter.add());
        }
        std::this_thread::sleep_for(100ms);  // all connected and waiting
        const auto cancelledAt = Clock::now();
        cancel();
        counter.waitFor(count);
        lags.push_back(std::chrono::duration<double, std::micro>(Clock::now() - cancelledAt).count());
    }
    std::sort(lags.begin(), lags.end());
    std::printf("async cancel -> all %zu done calls (%zu server(s)): median %.0f us, max %.0f us (10 runs)\n", count,
                server.hosts(), lags[lags.size() / 2], lags.back());
}

test::SlowHttpServer::Answer slowRoute(std::string_view, std::string_view target) {
    test::SlowHttpServer::Answer answer;
    if (target == "/never")
        answer.never = true;
    else if (target.starts_with("/delay/"))
        answer.delay = std::chrono::milliseconds(std::atol(target.data() + 7));
    answer.body = "ok";
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    const int perThread = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const std::size_t maxInFlight = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4096;
    raiseOpenFileLimit();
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

    // One server, and many: a scan's requests go to as many devices, each with connections of its own.
    test::SlowHttpServer one(slowRoute);
    test::SlowHttpServer many(slowRoute, 250);
    for (const std::size_t window : {std::size_t{1}, std::size_t{64}, maxInFlight}) {
        asyncRate(one, window, std::max<std::size_t>(static_cast<std::size_t>(perThread) * 4, window * 4));
    }
    asyncRate(many, maxInFlight, maxInFlight * 4);
    // 200 slow devices, as a scan of a lab of them meets them, then the most requests in flight.
    asyncWave(many, 200, 500ms);
    asyncWave(one, maxInFlight, 500ms);
    asyncWave(many, maxInFlight, 500ms);
    asyncCancelLatency(one, 1);
    asyncCancelLatency(one, std::min<std::size_t>(maxInFlight, 1000));
    asyncCancelLatency(many, std::min<std::size_t>(maxInFlight, 1000));
    return 0;
}
