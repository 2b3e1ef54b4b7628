/*
 * Builds the portable TCP helpers on top of the system layer: endpoint parsing, the start and
 * outcome of a connect, the peek at a greeting and blocking waits. Each turns a SocketError into
 * an Error worded "dial tcp host:port: ..." or "read tcp host:port: ...". dialTcp is the one
 * blocking connect: it starts a non-blocking connect, watches it in a poller of its own that the
 * context wakes on cancel, and reads the outcome once the socket reports. peekGreeting waits on
 * the socket directly and leaves the bytes queued.
 */
#include "network/socket.h"

#include <charconv>
#include <memory>

namespace kolvia::network {
namespace {

Error dialError(const Endpoint& endpoint, std::string_view what) {
    return Error(fmt::format("dial tcp {}: {}", endpoint.text, what));
}

Error readError(const Endpoint& endpoint, std::string_view what) {
    return Error(fmt::format("read tcp {}: {}", endpoint.text, what));
}

// A key no other socket of the dial's poller has; the poller wakes it for the context too.
constexpr std::uint64_t dialKey = 1;

}  // namespace

UniqueSocket& UniqueSocket::operator=(UniqueSocket&& other) noexcept {
    // reset closes whatever socket this one held before taking over the other's handle, which the
    // other no longer owns.
    if (this != &other) reset(other.release());
    return *this;
}

SocketHandle UniqueSocket::release() {
    const SocketHandle socket = socket_;
    socket_ = invalidSocket;
    return socket;
}

void UniqueSocket::reset(SocketHandle socket) {
    // The owned handle is closed before the new one is stored, so the new handle must not be the
    // one already owned.
    if (socket_ != invalidSocket) closeSocket(socket_);
    socket_ = socket;
}

std::string joinHostPort(std::string_view ip, std::uint16_t port) {
    if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
    return fmt::format("{}:{}", ip, port);
}

Result<Endpoint> parseEndpoint(std::string_view address) {
    // The port follows the last colon, so "[::1]:8080" splits into "[::1]" and "8080". An
    // unbracketed host that still holds a colon, such as "::1:80", is rejected rather than guessed
    // at.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("address {}: missing port in address", address);
    std::string_view host = address.substr(0, colon);
    const std::string_view portText = address.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    if (!bracketed && host.find(':') != std::string_view::npos) {
        return fail("address {}: too many colons in address", address);
    }

    unsigned port = 0;
    // from_chars alone would accept a leading part or any unsigned value. The checks require that
    // the whole text is digits and fits 16 bits, so "80x" and "70000" both fail.
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
        return fail("address {}: invalid port", address);
    }
    // Brackets hold IPv6 addresses only.
    if (bracketed && host.find(':') == std::string_view::npos) {
        return fail("address {}: not a numeric IP address", address);
    }
    auto socketAddress = numericSocketAddress(host, static_cast<std::uint16_t>(port));
    if (!socketAddress) return fail("address {}: not a numeric IP address", address);
    // The host is kept without brackets; the whole input is kept as text for messages.
    return Endpoint{*socketAddress, std::string(host), std::string(address)};
}

Result<UniqueSocket> startConnect(const Endpoint& endpoint) {
    // The connected flag is dropped. A connect that completed at once still reports writable, so
    // the caller's wait finds it.
    auto started = beginConnect(endpoint.address);
    if (!started) return fail(dialError(endpoint, "connect: " + socketErrorText(started.error())));
    return std::move(started->socket);
}

Status connectOutcome(SocketHandle socket, const Endpoint& endpoint) {
    if (const auto error = connectError(socket))
        return fail(dialError(endpoint, "connect: " + socketErrorText(*error)));
    return {};
}

Result<std::optional<std::string>> peekAvailable(SocketHandle socket, const Endpoint& endpoint, std::size_t max) {
    // The buffer is sized to max and cut down to what arrived. The peeked bytes stay queued in the
    // socket.
    std::string bytes(max, '\0');
    const Peeked peeked = peekNow(socket, bytes);
    switch (peeked.state) {
        case Peeked::State::Bytes:
            bytes.resize(peeked.count);
            return bytes;
        case Peeked::State::Nothing:
            return std::optional<std::string>();
        case Peeked::State::Ended:
            // A peer that closed without sending gets a bare "EOF", without the read tcp prefix.
            return fail("EOF");
        case Peeked::State::Failed:
            break;
    }
    return fail(readError(endpoint, socketErrorText(peeked.error)));
}

std::chrono::milliseconds timeUntil(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    // A passed deadline gives 0 rather than a negative wait; 1.2 ms left rounds up to 2 ms.
    if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

Result<UniqueSocket> dialTcp(const Context& ctx, const Endpoint& endpoint, std::chrono::milliseconds timeLimit) {
    // A context that has already ended fails before any poller or socket is made.
    if (auto err = ctx.err()) return wrapf(*err, "dial tcp {}", endpoint.text);
    const auto deadline = Clock::now() + timeLimit;
    // Made first: on Windows the poller also keeps the sockets' library started.
    auto made = http::Poller::create();
    if (!made) return fail(made.error().wrap(fmt::format("dial tcp {}", endpoint.text)));
    // The context ends the wait by waking the poller. The callback holds its own reference, because it may still
    // run on the cancelling thread after our subscription is gone.
    std::shared_ptr<http::Poller> poller = std::move(*made);
    UniqueSocket socket = TRY(startConnect(endpoint));
    // A fixed key is enough because this poller watches only this one socket.
    if (auto watched = poller->watch(socket.get(), Interest::Writable, dialKey); !watched) {
        return fail(watched.error().wrap(fmt::format("dial tcp {}", endpoint.text)));
    }
    // Subscribed only after the watch succeeded, and the subscription stays until return. The
    // lambda's copy of the pointer keeps the poller alive for a late callback.
    const DoneSubscription subscription = ctx.onDone([poller] { poller->wake(); });

    for (;;) {
        // Checked on each pass, so a wake caused by cancellation ends the loop here and is not
        // taken for an event.
        if (auto err = ctx.err()) return wrapf(*err, "dial tcp {}", endpoint.text);
        auto events = poller->wait(timeUntil(deadline));
        if (!events) return fail(events.error().wrap(fmt::format("dial tcp {}", endpoint.text)));
        // Any event, writable or error, ends the wait. The socket leaves the poller first, then
        // SO_ERROR tells a connection from a failure.
        if (!events->empty()) {
            poller->forget(socket.get());
            TRY(connectOutcome(socket.get(), endpoint));
            return socket;
        }
        // A wake with no event before the deadline loops again with the shorter time that is left.
        if (Clock::now() >= deadline) return fail(dialError(endpoint, "i/o timeout"));
    }
}

Result<std::string> peekGreeting(SocketHandle socket, const Endpoint& endpoint, Clock::time_point deadline) {
    for (;;) {
        const auto ready = waitReady(socket, Interest::Readable, deadline);
        if (!ready) return fail(readError(endpoint, "poll: " + socketErrorText(ready.error())));
        // A passed deadline makes waitReady return false without polling, so control falls through
        // to the deadline check.
        if (*ready) {
            auto bytes = TRY(peekAvailable(socket, endpoint));
            // Ready but with nothing to peek: wait again until the deadline.
            if (bytes) return std::move(*bytes);
        }
        if (Clock::now() >= deadline) return fail(readError(endpoint, "i/o timeout"));
    }
}

}  // namespace kolvia::network
