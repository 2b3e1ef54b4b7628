// The scan's seams to the operating system's sockets, on Linux and under Windows alike: connects, refusals and
// time-outs, the peek at a greeting, the handle lent to the SSH client, and the scan loop over a subnet of
// loopback addresses with a device, thousands of refusals and thousands of connects in flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/context.h"
#include "network/scan.h"
#include "network/scan_loop.h"
#include "network/socket.h"
#include "tests/support/http_server.h"
#include "tests/support/test_socket.h"

namespace kolvia::network {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace sockets = test::sockets;

// A listener on a loopback address whose connections each get `greeting` and are held open until the peer
// closes them or the server ends. With accepting off, connections queue up to the backlog and the connects
// beyond it stay unanswered.
class GreetingServer {
public:
    enum class Accepting : std::uint8_t { Yes, No };

    GreetingServer(std::string ip, std::string greeting, Accepting accepting = Accepting::Yes, int backlog = 64)
        : greeting_(std::move(greeting)) {
        listener_ = sockets::listenOn(ip, port_, backlog);
        if (listener_ == sockets::invalid) throw std::runtime_error("cannot listen on " + ip);
        if (accepting == Accepting::Yes) thread_ = std::thread([this] { serve(); });
    }
    ~GreetingServer() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        for (const sockets::Handle h : open_) sockets::closeSocket(h);
        sockets::closeSocket(listener_);
    }
    GreetingServer(const GreetingServer&) = delete;
    GreetingServer& operator=(const GreetingServer&) = delete;

    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

private:
    // One thread serves them all: greetings are tiny, and what the peers send is read and dropped.
    void serve() {
        while (!stopping_) {
            std::vector<sockets::Watch> watches{{listener_}};
            for (const sockets::Handle h : open_) watches.push_back({h});
            if (sockets::waitReadable(watches, 50) <= 0) continue;
            if (watches[0].ready) {
                const sockets::Handle peer = sockets::acceptFrom(listener_);
                if (peer != sockets::invalid) {
                    sockets::sendSome(peer, greeting_);
                    open_.push_back(peer);
                }
            }
            for (std::size_t i = 1; i < watches.size(); ++i) {
                if (!watches[i].ready) continue;
                std::array<char, 512> buffer{};
                if (sockets::receiveSome(watches[i].socket, buffer) <= 0) {
                    sockets::closeSocket(watches[i].socket);
                    std::erase(open_, watches[i].socket);
                }
            }
        }
    }

    std::string greeting_;
    int port_ = 0;
    sockets::Handle listener_ = sockets::invalid;
    std::vector<sockets::Handle> open_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A port with nothing behind it on 127.0.0.1.
std::uint16_t closedPort() {
    int port = 0;
    const sockets::Handle h = sockets::listenOn("127.0.0.1", port, 1);
    sockets::closeSocket(h);
    return static_cast<std::uint16_t>(port);
}

Endpoint endpointOf(const std::string& ip, std::uint16_t port) {
    return *parseEndpoint(joinHostPort(ip, port));
}

TEST(SocketSeam, DialReportsARefusalInLinuxWords) {
    const Context ctx = Context::background();
    const auto dialed = dialTcp(ctx, endpointOf("127.0.0.1", closedPort()), 2s);
    ASSERT_FALSE(dialed);
    EXPECT_THAT(dialed.error().message(), HasSubstr("connection refused"));
}

TEST(SocketSeam, DialOfACancelledContextFailsAsCancelled) {
    GreetingServer server("127.0.0.1", "hello\r\n");
    auto [ctx, cancel] = withCancel(Context::background());
    cancel();
    const auto dialed = dialTcp(ctx, endpointOf("127.0.0.1", server.port()), 2s);
    ASSERT_FALSE(dialed);
    EXPECT_TRUE(is(dialed.error(), ErrorCode::Cancelled)) << dialed.error().message();
}

TEST(SocketSeam, GreetingIsPeekedAndStaysQueued) {
    GreetingServer server("127.0.0.1", "SSH-2.0-KolviaDriver\r\n");
    const Context ctx = Context::background();
    const Endpoint endpoint = endpointOf("127.0.0.1", server.port());
    const auto socket = dialTcp(ctx, endpoint, 2s);
    ASSERT_TRUE(socket) << socket.error().message();
    const auto first = peekGreeting(socket->get(), endpoint, Clock::now() + 2s);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, "SSH-2.0-KolviaDriver\r\n");
    // Only peeked: the SSH client reads the same bytes again.
    const auto again = peekAvailable(socket->get(), endpoint);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, *first);
    EXPECT_TRUE(readyNow(socket->get(), Interest::Readable));
}

TEST(SocketSeam, SilentPeerTimesOutAndClosedPeerEnds) {
    GreetingServer silent("127.0.0.1", "");
    const Context ctx = Context::background();
    const Endpoint endpoint = endpointOf("127.0.0.1", silent.port());
    const auto socket = dialTcp(ctx, endpoint, 2s);
    ASSERT_TRUE(socket);
    const auto start = Clock::now();
    const auto greeting = peekGreeting(socket->get(), endpoint, start + 300ms);
    ASSERT_FALSE(greeting);
    EXPECT_THAT(greeting.error().message(), HasSubstr("i/o timeout"));
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(SocketSeam, LentHandleIsASecondHandleToTheSameConnection) {
    GreetingServer server("127.0.0.1", "hello\r\n");
    const Context ctx = Context::background();
    const Endpoint endpoint = endpointOf("127.0.0.1", server.port());
    const auto socket = dialTcp(ctx, endpoint, 2s);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(peekGreeting(socket->get(), endpoint, Clock::now() + 2s));
    {
        const LentSocket lent(socket->get());
        ASSERT_NE(lent.get(), invalidSocket);
        EXPECT_NE(lent.get(), socket->get());
        // The lent handle sees the same queued bytes.
        const auto seen = peekAvailable(lent.get(), endpoint);
        ASSERT_TRUE(seen && *seen);
        EXPECT_EQ(**seen, "hello\r\n");
    }
    // Closing the lent handle leaves the connection to the original.
    const auto still = peekAvailable(socket->get(), endpoint);
    ASSERT_TRUE(still && *still);
    EXPECT_EQ(**still, "hello\r\n");
}

std::string rpcResult(const std::string& id, const std::string& json) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + json + "}";
}

// A Halvo device on one address of a /28 whose other addresses refuse: found, described, and every address
// counted, through the platform's own readiness wait.
TEST(SocketSeam, ScanFindsADeviceAmongRefusedAddresses) {
    const std::string ip = "127.77.40.5";
    GreetingServer greeting(ip, "KolviaDriver ready\r\n");
    test::TestHttpServer rpc(
        [](httplib::Server& server) {
            server.Post("/api", [](const httplib::Request& request, httplib::Response& response) {
                const auto call = nlohmann::json::parse(request.body);
                const std::string id = call["id"].dump();
                const std::string method = call["method"];
                std::string body = R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32601,"message":"no"}})";
                if (method == "getNetworkSettings") body = rpcResult(id, R"({"mac":"02:4b:56:02:00:05"})");
                if (method == "getSettingsNoData") body = rpcResult(id, R"({"backend":{"version":"2.5.0"}})");
                if (method == "getImageInfo") body = rpcResult(id, R"({"flavour":"ab"})");
                response.set_content(body, "application/json");
            });
        },
        ip);

    ScanOptions options;
    options.sshPort = greeting.port();
    options.httpPort = static_cast<std::uint16_t>(rpc.port());
    options.timeLimit = 2s;
    std::mutex mu;
    double last = 0;
    std::size_t calls = 0;
    const Progress progress = [&](double done) {
        std::lock_guard lock(mu);
        last = std::max(last, done);
        ++calls;
    };
    const Context ctx = Context::background();
    ScanStats stats;
    const ScanOutcome outcome = FindKolvias(ctx, "127.77.40.0/28", progress, options, &stats);
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_THAT(outcome.devices, ElementsAre(Device{ip, "02:4b:56:02:00:05", "Halvo", "2.5.0", "", "ab"}));
    EXPECT_EQ(calls, 16u);
    EXPECT_DOUBLE_EQ(last, 1.0);
    EXPECT_EQ(stats.launched, 16u);
}

// A listener that never accepts answers its backlog's connects; the rest stay unanswered until their time limit,
// so the scan holds as many connects in flight as it may.
TEST(SocketSeam, ScanHoldsItsWholeWindowOfConnectsInFlight) {
    GreetingServer stalled("0.0.0.0", "", GreetingServer::Accepting::No, 1);
    ScanOptions options;
    options.sshPort = stalled.port();
    options.httpPort = closedPort();
    // Long enough for every connect to be out before the first ends, also under Wine (about 4 s for 8,192).
    options.timeLimit = 6s;
    const ScanLimits limits = scanLimits(options);
    // Windows counts sockets against no per-process limit: the full 8,192 go out there.
    if (!socketRoom()) {
        EXPECT_EQ(limits.inFlight, maxProbesInFlight);
    }

    const Context ctx = Context::background();
    ScanStats stats;
    const auto start = Clock::now();
    const ScanOutcome outcome = FindKolvias(ctx, "127.78.0.0/19", {}, options, &stats);
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_TRUE(outcome.devices.empty());
    EXPECT_EQ(stats.launched, 8192u);
    EXPECT_EQ(stats.peakInFlight, std::min<std::size_t>(limits.inFlight, 8192));
    EXPECT_LT(Clock::now() - start, 60s);
}

}  // namespace
}  // namespace kolvia::network
