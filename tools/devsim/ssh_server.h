#pragma once

// The SSH side of a simulated Lumox: key exchange, the user-authentication banner, and logins refused (or,
// when configured, accepted). The only file that includes libssh.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devsim/config.h"
#include "devsim/listener.h"

struct ssh_bind_struct;

namespace kolvia::devsim {

struct SshAttempt {
    std::string user;
    std::string method;  // "none", "password", "publickey", ...
    std::string password;
};

class SshServer {
public:
    // Makes a fresh ed25519 host key; each device has its own, as real ones do.
    static Expected<std::unique_ptr<SshServer>> create();
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // What one session does beyond the key exchange.
    struct Behaviour {
        std::string banner;  // when not empty, sent once, in answer to the first authentication request
        std::vector<std::string> more_banners;  // sent right after the banner, in the same TCP segment
        SshLogin login = SshLogin::Refuse;
        std::chrono::milliseconds password_delay{0};  // before a refused password is answered
        std::chrono::milliseconds login_delay{0};     // before any authentication request is answered
        bool hold = false;                            // no answer to any authentication request
    };

    // Runs one SSH session on an accepted socket that the caller keeps owning.
    void serve(int fd, const Behaviour& behaviour, const StopSignal& stop,
               const std::function<void(SshAttempt)>& on_attempt);

private:
    explicit SshServer(ssh_bind_struct* bind) : bind_(bind) {}

    ssh_bind_struct* bind_;
    std::mutex accept_mu_;  // ssh_bind_accept_fd reads the bind's keys and options; no need to find out if it may race
};

}  // namespace kolvia::devsim
