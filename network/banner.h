#pragma once
// The device-type probe on a device's SSH port. A Halvo device names itself in the first bytes it sends; a Lumox
// device is an SSH server whose pre-authentication banner names it, so the probe starts a login only to see it.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "network/socket.h"

namespace kolvia::network {

inline constexpr std::string_view typeLumox = "Lumox";
inline constexpr std::string_view typeHalvo = "Halvo";

// The device port the probe connects to.
inline constexpr std::uint16_t sshPort = 22;

// The type of the device at address ("ip:port", "[ipv6]:port"): "Halvo", "Lumox", or "" when whatever answered is
// no device. An error (with "") when no connection could be made or nothing could be read; the context is
// watched only while connecting. Each of connect, first read and SSH exchange gets timeLimit of its own.
Result<std::string> detectType(const Context& ctx, std::string_view address, std::chrono::milliseconds timeLimit);

// The pieces of detectType, shared with the scan's event loop, which does the connect and the first read itself.

// True when the peer's first bytes announce a Halvo device.
bool isHalvoGreeting(std::string_view firstBytes);

// The SSH login of the probe, run step by step by whoever waits for its socket: nothing in it blocks, so one
// thread can run thousands at once. The owner keeps the socket (whose first bytes were only peeked at) open
// and owned while the login lives, calls advance() once at the start and again whenever the socket is readable
// (or writable, while wantsWrite()), and ends it by destroying it, at the latest at its deadline.
class SshLogin {
public:
    // nullptr when the SSH client could not be set up (out of memory or descriptors). host is the server's name
    // for the SSH client.
    static std::unique_ptr<SshLogin> start(SocketHandle socket, std::string_view host);
    ~SshLogin();
    SshLogin(const SshLogin&) = delete;
    SshLogin& operator=(const SshLogin&) = delete;

    enum class Progress {
        Waiting,   // for the socket
        Finished,  // the login ended, however it went; the verdict is final
    };
    // Runs the login as far as it goes without waiting.
    Progress advance();
    // The SSH client has bytes it could not send yet.
    bool wantsWrite() const;
    // Whether a pre-authentication banner named a Lumox device; asked at the deadline it counts what has arrived.
    bool sawLumoxBanner();

    // The SSH client's state; defined where libssh is included.
    struct Session;

private:
    explicit SshLogin(std::unique_ptr<Session> session);
    std::unique_ptr<Session> session_;
};

// Runs an SSH login as the probe user over the connected socket, whose first bytes were only peeked at, until
// it ends or the deadline passes; true when a pre-authentication banner named a Lumox device. The socket stays
// open and owned by the caller. host is the server's name for the SSH client.
bool showsLumoxBanner(SocketHandle socket, std::string_view host, Clock::time_point deadline);

}  // namespace kolvia::network
