/*
 * Serves a single connection's HTTP by hand over a raw socket, so that the JSON-RPC answers at
 * "/api" can break HTTP's framing on purpose. serve_raw_http loops, calling read_request, which
 * grows a per-connection `pending` buffer through read_more and splits off one head and body. Each
 * request then goes to answer_rpc, which records it, gets the answer from DeviceState and writes
 * it whole or broken. A false return from any step ends the connection. Bytes left over after a
 * request stay in `pending` for the next one.
 */
#include "devsim/raw_http.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>

namespace kolvia::devsim {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Bounds for reading: 64 KiB of head, 1 MiB of body, 10 s between reads.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kIdleLimit = 10s;
// An endless answer trickles a little at a time, so that it ends only by the client's time limit, never by its
// size limit; and it stops after this long whoever is still listening.
constexpr std::chrono::milliseconds kTrickleEvery = 50ms;
constexpr std::chrono::minutes kTrickleFor{10};

struct RawRequest {
    std::string target;  // "/api"
    std::string body;
};

// ASCII case-insensitive equality, used for header names.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Reads what the client sent next into `buffer`; false on end of stream, an error, a stop or `kIdleLimit` of
// silence.
bool read_more(int fd, std::string& buffer, const StopSignal& stop) {
    // The second entry watches the stop signal's descriptor, so a stop wakes the wait at once
    // instead of after up to 10 s of silence.
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}}};
    for (;;) {
        // A return of 0 is the 10 000 ms timeout; it ends the read like an error does.
        const int rc = poll(fds.data(), fds.size(), static_cast<int>(kIdleLimit.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0 || fds[1].revents != 0) return false;
        std::array<char, 16 * 1024> chunk{};
        // At most 16 KiB per call; callers loop until they have what they need.
        const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
        return true;
    }
}

// Returns the first Content-Length header's value, 0 when none is present, and nullopt when the
// value does not start with a number or overflows size_t. The scan begins after the first CR LF,
// skipping the request line. from_chars stops at the first non-digit, so "Content-Length:  12 "
// yields 12.
std::optional<std::size_t> content_length(std::string_view head) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        const std::size_t end = head.find("\r\n", at);
        const std::string_view line = head.substr(at, end == std::string_view::npos ? head.npos : end - at);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !iequals(line.substr(0, colon), "Content-Length")) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        std::size_t length = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec != std::errc{}) return std::nullopt;
        return length;
    }
    return 0;
}

// The next request on the connection; `pending` keeps what was read beyond it.
std::optional<RawRequest> read_request(int fd, std::string& pending, const StopSignal& stop) {
    std::size_t head_end = 0;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
        // The size limit is checked before each read, so the head is refused only once more than
        // 64 KiB has arrived without a blank line.
        if (pending.size() > kMaxHeadBytes || !read_more(fd, pending, stop)) return std::nullopt;
    }
    const std::string head = pending.substr(0, head_end);
    pending.erase(0, head_end + 4);
    const std::optional<std::size_t> length = content_length(head);
    // A missing or unparsable length, or one over 1 MiB, drops the connection rather than
    // answering.
    if (!length || *length > kMaxBodyBytes) return std::nullopt;
    while (pending.size() < *length) {
        if (!read_more(fd, pending, stop)) return std::nullopt;
    }
    RawRequest request;
    const std::size_t first_blank = head.find(' ');
    const std::size_t second_blank = head.find(' ', first_blank + 1);
    if (first_blank == std::string::npos || second_blank == std::string::npos) return std::nullopt;
    // The target is the text between the first two spaces: "POST /api?x=1 HTTP/1.1" gives
    // "/api?x=1".
    request.target = head.substr(first_blank + 1, second_blank - first_blank - 1);
    request.body = pending.substr(0, *length);
    pending.erase(0, *length);
    return request;
}

std::string head_of(int status, std::string_view reason, std::string_view length_header) {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n{}\r\n\r\n", status, reason, length_header);
}

// Any status other than 200 gets the reason "Not Found".
bool send_answer(int fd, int status, std::string_view body) {
    return send_all(
        fd, head_of(status, status == 200 ? "OK" : "Not Found", fmt::format("Content-Length: {}", body.size())) +
                std::string(body));
}

// One HTTP chunk: hex size, data, CR LF. A 16-byte piece becomes "10\r\n...\r\n".
std::string chunk_of(std::string_view data) {
    return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

// A chunked answer that starts like a proper one and then never ends.
void trickle(int fd, std::string_view start, const StopSignal& stop) {
    // No terminating zero-size chunk is ever sent.
    if (!send_all(fd, head_of(200, "OK", "Transfer-Encoding: chunked") + chunk_of(start))) return;
    const auto until = std::chrono::steady_clock::now() + kTrickleFor;
    // Sends one 16-byte chunk every 50 ms, so at most about 12 000 chunks over the 10 minutes,
    // unless sleep_for returns false or a send fails first.
    while (std::chrono::steady_clock::now() < until && stop.sleep_for(kTrickleEvery)) {
        if (!send_all(fd, chunk_of("0123456789abcdef"))) return;
    }
}

// Answers one JSON-RPC request as the fault says; false when the connection must end after it.
bool answer_rpc(int fd, DeviceState& state, const RawRequest& request, const StopSignal& stop) {
    // A body that is not a JSON object is still recorded, with an empty method and null params.
    RpcCall call{"", nullptr, request.body, ""};
    const json parsed = json::parse(request.body, nullptr, false);
    if (parsed.is_object()) {
        if (auto m = parsed.find("method"); m != parsed.end() && m->is_string()) call.method = m->get<std::string>();
        if (auto p = parsed.find("params"); p != parsed.end()) call.params = *p;
    }
    state.record(call);
    const Fault& fault = state.config().http_fault;
    // With "/api" listed in the fault's "only" set, the fault is asked about that path; otherwise
    // it is asked about the method name.
    const bool faulted = fault.applies_to(fault.only.contains("/api") ? std::string("/api") : call.method);
    const RpcAnswer answer = state.answer(parsed.is_discarded() ? json(nullptr) : parsed);
    const std::string body = answer.body.dump();
    state.log(fmt::format("POST /api {} -> {}{}", call.method.empty() ? "?" : call.method, answer.status,
                          faulted ? fmt::format(" ({})", to_string(fault.kind)) : ""));
    if (!faulted) return send_answer(fd, answer.status, body);

    // The first half, rounded down: a 41-byte body gives 20 bytes.
    const std::string_view half = std::string_view(body).substr(0, body.size() / 2);
    const std::string whole_length = fmt::format("Content-Length: {}", body.size());
    switch (fault.kind) {
        case FaultKind::Truncated:
            // The head promises the whole length while only half the body is sent. Returning false
            // closes the connection, leaving the client short.
            send_all(fd, head_of(200, "OK", whole_length) + std::string(half));
            return false;
        case FaultKind::ResetMidway:
            send_all(fd, head_of(200, "OK", whole_length) + std::string(half));
            // arm_reset is called after the half-body is written, so the client has read some of
            // the body before the connection ends.
            arm_reset(fd);
            return false;
        case FaultKind::WrongLength:
            // The rest of the answer stays in the connection, where a client that reuses it would read it as
            // the start of its next answer.
            return send_all(fd, head_of(200, "OK", fmt::format("Content-Length: {}", half.size())) + body);
        case FaultKind::Endless:
            // The opening chunk is the start of a plausible JSON-RPC answer that is never
            // completed.
            trickle(fd, R"({"jsonrpc":"2.0","id":"1","result":{"mac":")", stop);
            return false;
        case FaultKind::Unended:
            // The whole body goes out as one chunk without the closing zero-size chunk;
            // drain_until_closed is then called with the same 10-minute limit as trickle.
            if (send_all(fd, head_of(answer.status, answer.status == 200 ? "OK" : "Internal Server Error",
                                     "Transfer-Encoding: chunked") +
                                 chunk_of(body))) {
                drain_until_closed(fd, stop, kTrickleFor);
            }
            return false;
        default:
            return send_answer(fd, answer.status, body);
    }
}

}  // namespace

// The five fault kinds that answer_rpc breaks on its own; others fall to its default branch.
bool is_below_http_fault(FaultKind kind) {
    return kind == FaultKind::Truncated || kind == FaultKind::ResetMidway || kind == FaultKind::WrongLength ||
           kind == FaultKind::Endless || kind == FaultKind::Unended;
}

void serve_raw_http(int fd, DeviceState& state, const StopSignal& stop) {
    std::string pending;
    while (!stop.stopped()) {
        const std::optional<RawRequest> request = read_request(fd, pending, stop);
        if (!request) return;
        // The query is dropped before matching, so "/api?x=1" is still served as "/api".
        const std::string path = request->target.substr(0, request->target.find('?'));
        if (path != "/api") {
            if (!send_answer(fd, 404, R"({"error":"not found"})")) return;
            continue;
        }
        // Non-"/api" paths, uploads included, get a 404 and keep the connection; a false here ends
        // it.
        if (!answer_rpc(fd, state, *request, stop)) return;
    }
}

}  // namespace kolvia::devsim
