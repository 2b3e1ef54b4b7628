#include "devsim/ssh_server.h"

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kolvia::devsim {

namespace {

// Bounds one blocking libssh call; a client that goes quiet mid-handshake frees its thread after this.
constexpr long kCallTimeoutSeconds = 10;
// A probe needs two attempts ("none", "password"); a client that keeps trying is cut off.
constexpr int kMaxAuthAttempts = 10;
// A held session ends after this even if its client never leaves.
constexpr std::chrono::minutes kHoldLimit{10};

struct SessionDeleter {
    void operator()(ssh_session s) const {
        ssh_disconnect(s);
        ssh_free(s);
    }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;

std::string method_name(int subtype) {
    switch (subtype) {
        case SSH_AUTH_METHOD_NONE:
            return "none";
        case SSH_AUTH_METHOD_PASSWORD:
            return "password";
        case SSH_AUTH_METHOD_PUBLICKEY:
            return "publickey";
        case SSH_AUTH_METHOD_HOSTBASED:
            return "hostbased";
        case SSH_AUTH_METHOD_INTERACTIVE:
            return "keyboard-interactive";
        default:
            return fmt::format("method {}", subtype);
    }
}

std::string password_of(ssh_message msg) {
    // The replacement (server callbacks) would take over the whole message loop; this one call is enough.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const char* password = ssh_message_auth_password(msg);
#pragma GCC diagnostic pop
    return password != nullptr ? password : "";
}

bool send_banner(ssh_session session, const std::string& banner) {
    ssh_string text = ssh_string_from_char(banner.c_str());
    if (text == nullptr) return false;
    int rc = ssh_send_issue_banner(session, text);
    ssh_string_free(text);
    return rc == SSH_OK;
}

// Holds back partial segments while it lives, so that what is sent meanwhile leaves in one segment and a client
// reads it in one go.
class Corked {
public:
    explicit Corked(int fd) : fd_(fd) { set(1); }
    ~Corked() { set(0); }
    Corked(const Corked&) = delete;
    Corked& operator=(const Corked&) = delete;

private:
    void set(int on) const { ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
    int fd_;
};

}  // namespace

Expected<std::unique_ptr<SshServer>> SshServer::create() {
    ssh_key key = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
        return std::unexpected("making an SSH host key: ssh_pki_generate failed");
    }
    ssh_bind bind = ssh_bind_new();
    if (bind == nullptr) {
        ssh_key_free(key);
        return std::unexpected("making an SSH server: ssh_bind_new failed");
    }
    // The bind takes the key over; it never reads the user's or the system's SSH configuration.
    bool process_config = false;
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);
    if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
        std::string why = ssh_get_error(bind);
        ssh_key_free(key);
        ssh_bind_free(bind);
        return std::unexpected(fmt::format("making an SSH server: importing the host key: {}", why));
    }
    return std::unique_ptr<SshServer>(new SshServer(bind));
}

SshServer::~SshServer() {
    ssh_bind_free(bind_);
}

void SshServer::serve(int fd, const Behaviour& behaviour, const StopSignal& stop,
                      const std::function<void(SshAttempt)>& on_attempt) {
    // libssh closes the socket it was given when the session is freed; the listener closes the original.
    int own_fd = dup(fd);
    if (own_fd < 0) return;
    SessionPtr session(ssh_new());
    if (!session) {
        close(own_fd);
        return;
    }
    long timeout = kCallTimeoutSeconds;
    ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &timeout);
    {
        std::lock_guard lock(accept_mu_);
        if (ssh_bind_accept_fd(bind_, session.get(), own_fd) != SSH_OK) {
            if (ssh_get_fd(session.get()) != own_fd) close(own_fd);  // else freeing the session closes it
            return;
        }
    }
    if (ssh_handle_key_exchange(session.get()) != SSH_OK) return;
    if (behaviour.hold) {
        // The client's requests stay unread by libssh and unanswered; the connection lives until the client gives up.
        drain_until_closed(fd, stop, kHoldLimit);
        return;
    }

    bool banner_sent = false;
    int attempts = 0;
    while (!stop.stopped() && attempts < kMaxAuthAttempts) {
        ssh_message msg = ssh_message_get(session.get());
        if (msg == nullptr) return;  // closed, timed out or cut by a stop
        std::unique_ptr<ssh_message_struct, decltype(&ssh_message_free)> owned(msg, &ssh_message_free);
        switch (ssh_message_type(msg)) {
            case SSH_REQUEST_SERVICE:
                ssh_message_service_reply_success(msg);
                break;
            case SSH_REQUEST_AUTH: {
                ++attempts;
                const int subtype = ssh_message_subtype(msg);
                SshAttempt attempt{ssh_message_auth_user(msg) ? ssh_message_auth_user(msg) : "", method_name(subtype),
                                   ""};
                if (subtype == SSH_AUTH_METHOD_PASSWORD) attempt.password = password_of(msg);
                if (on_attempt) on_attempt(attempt);
                const bool accept = behaviour.login == SshLogin::Accept && subtype == SSH_AUTH_METHOD_PASSWORD;
                // A busy server answers late; a wrong password is answered late as PAM does. A stop cuts it short.
                auto delay = behaviour.login_delay;
                if (!accept && subtype == SSH_AUTH_METHOD_PASSWORD) delay += behaviour.password_delay;
                if (delay.count() > 0 && !stop.sleep_for(delay)) return;
                // The banners and the answer to the attempt reach the client together.
                const Corked corked(fd);
                if (!banner_sent && !behaviour.banner.empty()) {
                    banner_sent = true;
                    if (!send_banner(session.get(), behaviour.banner)) return;
                    for (const std::string& more : behaviour.more_banners) {
                        if (!send_banner(session.get(), more)) return;
                    }
                }
                if (accept) {
                    ssh_message_auth_reply_success(msg, 0);
                } else {
                    ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD);
                    ssh_message_reply_default(msg);
                }
                break;
            }
            default:
                // Channels and the rest: a device that let someone in still offers no shell to a simulator client.
                ssh_message_reply_default(msg);
                break;
        }
    }
}

}  // namespace kolvia::devsim
