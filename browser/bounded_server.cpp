#include "browser/bounded_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "browser/socket_io.h"
#include "core/quote.h"

namespace kolvia::browser {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

thread_local RequestNote requestNote;
thread_local bool sheddingConnection = false;
// Set when a request was refused: the connection ends after the answer, so that nothing the refused request
// left unread (its body) is taken for the next request.
thread_local bool refusedOnConnection = false;

// The connection as the library reads and writes it. Reads stop at the request's byte budget and deadline;
// each write waits at most writeTime for room.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(socket_io::Socket socket, const ServerLimits& limits) : socket_(socket), limits_(limits) {}

    // Waits for the first byte of the next request, for at most the idle time and only while keepGoing.
    bool waitForRequest(const std::function<bool()>& keepGoing) {
        if (start_ < end_) return true;
        const auto until = Clock::now() + limits_.idleTime;
        while (keepGoing()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left <= 0ms) return false;
            switch (socket_io::waitReadable(socket_, std::min<std::chrono::milliseconds>(left, 100ms))) {
                case socket_io::Wait::Ready:
                    return true;
                case socket_io::Wait::Failed:
                    return false;
                case socket_io::Wait::TimedOut:
                    break;
            }
        }
        return false;
    }

    void beginRequest() {
        budget_ = limits_.maxHeaderBytes + limits_.maxBodyBytes;
        deadline_ = Clock::now() + limits_.requestTime;
    }

    bool is_readable() const override { return start_ < end_ || waitForBytes() == socket_io::Wait::Ready; }

    bool is_writable() const override {
        return socket_io::waitWritable(socket_, limits_.writeTime) == socket_io::Wait::Ready;
    }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        if (budget_ == 0)
            return overrun(
                fmt::format("the request is larger than {} bytes", limits_.maxHeaderBytes + limits_.maxBodyBytes));
        if (start_ == end_) {
            switch (waitForBytes()) {
                case socket_io::Wait::Ready:
                    break;
                case socket_io::Wait::TimedOut:
                    return overrun(fmt::format("the request took longer than {} s to arrive",
                                               limits_.requestTime.count() / 1000.0));
                case socket_io::Wait::Failed:
                    return -1;
            }
            const long n = socket_io::receive(socket_, buffer_.data(), buffer_.size());
            if (n <= 0) return n;
            start_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min({size, end_ - start_, budget_});
        std::memcpy(ptr, buffer_.data() + start_, n);
        start_ += n;
        budget_ -= n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        std::size_t sent = 0;
        while (sent < size) {
            if (socket_io::waitWritable(socket_, limits_.writeTime) != socket_io::Wait::Ready) return -1;
            const long n = socket_io::sendSome(socket_, ptr + sent, size - sent);
            if (n <= 0) return -1;
            sent += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        socket_io::peerAddress(socket_, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        socket_io::localAddress(socket_, ip, port);
    }
    socket_t socket() const override { return socket_; }

private:
    socket_io::Wait waitForBytes() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left <= 0ms) return socket_io::Wait::TimedOut;
        return socket_io::waitReadable(socket_, left);
    }

    ssize_t overrun(std::string why) {
        if (requestNote.refusal.empty()) requestNote.refusal = std::move(why);
        overran_ = true;
        return -1;
    }

public:
    // True once a request broke a bound: what follows on the connection is the rest of that request, not a new
    // one, so the connection must end.
    bool overran() const { return overran_; }

private:
    socket_io::Socket socket_;
    const ServerLimits& limits_;
    std::array<char, 4096> buffer_{};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t budget_ = 0;
    Clock::time_point deadline_{};
    bool overran_ = false;
};

// One thread per connection up to the limit; a connection beyond it is closed at once, on the accepting thread,
// without reading a byte.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    ConnectionThreads(std::size_t limit, std::shared_ptr<std::atomic<std::size_t>> open)
        : limit_(limit), open_(std::move(open)) {}

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mu_);
            if (running_ < limit_) {
                try {
                    std::thread([this, fn] {
                        fn();
                        std::lock_guard lock(mu_);
                        --running_;
                        open_->store(running_);
                        done_.notify_all();
                    }).detach();
                    ++running_;
                    open_->store(running_);
                    return;
                } catch (const std::system_error&) {
                    // No thread to be had: the connection is turned away like one over the limit.
                }
            }
        }
        sheddingConnection = true;
        fn();
        sheddingConnection = false;
    }

    void shutdown() override {
        // The server has stopped: idle connections notice within 100 ms, a blocked write within writeTime.
        std::unique_lock lock(mu_);
        done_.wait(lock, [&] { return running_ == 0; });
    }

private:
    std::size_t limit_;
    std::shared_ptr<std::atomic<std::size_t>> open_;
    std::mutex mu_;
    std::condition_variable done_;
    std::size_t running_ = 0;
};

std::string_view statusText(int status) {
    switch (status) {
        case 400:
            return "the request is malformed";
        case 403:
            return "forbidden";
        case 404:
            return "no such file";
        case 413:
            return "the body is too large";
        case 414:
            return "the address is too long";
        default:
            return "refused";
    }
}

std::string describe(const httplib::Request& request) {
    std::string path = request.path;
    if (path.size() > 200) path = path.substr(0, 200) + "...";
    // The library takes only the methods it knows, so the method is a plain word; the path is the client's own.
    return fmt::format("{} {}", request.method, quote(path));
}

}  // namespace

BoundedServer::BoundedServer(ServerLimits limits, std::function<void(std::string_view)> log)
    : limits_(limits), log_(std::move(log)), open_(std::make_shared<std::atomic<std::size_t>>(0)) {
    new_task_queue = [this] { return new ConnectionThreads(limits_.maxConnections, open_); };
    set_payload_max_length(limits_.maxBodyBytes);
    set_socket_options(socket_io::listenAlone);
    // What the library announces in its Keep-Alive header; the bounds themselves are the stream's.
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idleTime).count());
    set_keep_alive_max_count(limits_.requestsPerConnection);
    set_logger(
        [this](const httplib::Request& request, const httplib::Response& response) { logResponse(request, response); });
}

BoundedServer::~BoundedServer() = default;

RequestNote& BoundedServer::currentNote() {
    return requestNote;
}

void BoundedServer::logResponse(const httplib::Request& request, const httplib::Response& response) {
    if (response.status < 400) return;
    refusedOnConnection = true;
    std::string why = std::exchange(requestNote.refusal, {});
    if (why.empty()) why = statusText(response.status);
    log_(fmt::format("refused {}: {} ({})", describe(request), why, response.status));
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
    if (sheddingConnection) {
        log_(fmt::format("refused a connection: {} are open already", limits_.maxConnections));
        socket_io::shutdownAndClose(sock);
        return false;
    }
    socket_io::sendWithoutDelay(sock);
    {
        ConnectionStream stream(sock, limits_);
        for (std::size_t served = 0; served < limits_.requestsPerConnection; ++served) {
            if (!stream.waitForRequest([this] { return is_running(); })) break;
            stream.beginRequest();
            requestNote = {};
            refusedOnConnection = false;
            bool closed = false;
            const bool closeAfter = served + 1 == limits_.requestsPerConnection;
            const bool ok = process_request(stream, closeAfter, closed, nullptr);
            // A request cut short before it could be answered was never logged by the response logger.
            if (!requestNote.refusal.empty()) {
                log_(fmt::format("refused a request: {}", std::exchange(requestNote.refusal, {})));
                break;
            }
            if (!ok || closed || stream.overran() || refusedOnConnection) break;
        }
    }
    socket_io::shutdownAndClose(sock);
    return true;
}

}  // namespace kolvia::browser
