// The only file that includes libssh.
#include "network/banner.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/ssh2.h>

#include <charconv>
#include <cstdio>
#include <memory>

#include "network/socket.h"

#ifndef KOLVIA_PROBE_PASSWORD
#error "KOLVIA_PROBE_PASSWORD must be set by the build"
#endif

namespace kolvia::network {
namespace {

constexpr std::string_view halvoMark = "KolviaDriver";
constexpr std::string_view lumoxMark = "Kolvia Lumox";
constexpr const char* probeUser = "scan_user";
constexpr const char* probePassword = KOLVIA_PROBE_PASSWORD;

struct SessionDeleter {
    void operator()(ssh_session session) const { ssh_free(session); }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionDeleter>;

bool bannerNamesLumox(ssh_session session) {
    char* banner = ssh_get_issue_banner(session);
    if (banner == nullptr) return false;
    const bool found = std::string_view(banner).find(lumoxMark) != std::string_view::npos;
    ssh_string_free_char(banner);
    return found;
}

SessionPtr newProbeSession(SocketHandle socketHandle, std::string_view host) {
    SessionPtr session(ssh_new());
    if (!session) return nullptr;
    const int no = 0;
    const std::string hostText(host);
    socket_t socket = static_cast<socket_t>(socketHandle);
    // The user's configuration and known-hosts files stay out of it; no host key is ever checked.
    if (ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) != 0 ||
        ssh_options_set(session.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != 0 ||
        ssh_options_set(session.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != 0 ||
        ssh_options_set(session.get(), SSH_OPTIONS_HOST, hostText.c_str()) != 0 ||
        ssh_options_set(session.get(), SSH_OPTIONS_USER, probeUser) != 0 ||
        ssh_options_set(session.get(), SSH_OPTIONS_FD, &socket) != 0) {
        return nullptr;
    }
    ssh_set_blocking(session.get(), 0);
    return session;
}

// libssh keeps only the latest banner message and offers no callback per message, and one step of a login handles
// every packet that one read brought in, so a later banner could replace a marked one before the step returns.
// libssh logs each packet it has read before it handles it: at that line the packet before has been handled, and
// a banner it carried is the stored one. While a step runs, the thread's libssh log (its level, callback and
// callback data are per thread) comes to the login; nothing of it is kept or shown.
constexpr std::string_view packetReadLine = "packet: read type ";

// The packet type of a "packet: read type 53 [len=...]" line, or -1.
int packetTypeOf(std::string_view line) {
    const auto at = line.find(packetReadLine);
    if (at == std::string_view::npos) return -1;
    const std::string_view rest = line.substr(at + packetReadLine.size());
    int type = -1;
    std::from_chars(rest.data(), rest.data() + rest.size(), type);
    return type;
}

// Waits until the login's socket can make progress; false when the deadline passed first.
bool waitForSocket(SocketHandle socket, bool write, Clock::time_point deadline) {
    const auto ready =
        waitReady(socket, write ? Interest::Readable | Interest::Writable : Interest::Readable, deadline);
    return ready && *ready;
}

}  // namespace

// The login's steps in the order the client side of SSH takes them. Each step's libssh call answers "again"
// until its exchange is complete, and is then called no more.
struct SshLogin::Session {
    enum class State {
        Connecting,      // identification lines, key exchange, host key (accepted unseen)
        TryingNone,      // the "none" method: servers send their banner on the first attempt
        TryingPassword,  // the probe password, offered only in case the banner comes with the second attempt
        Done,
    };

    explicit Session(SocketHandle socket) : lent(socket) {}

    Progress handleConnecting() {
        const int rc = ssh_connect(ssh.get());
        if (rc == SSH_AGAIN) return Progress::Waiting;
        state = rc == SSH_OK ? State::TryingNone : State::Done;
        return Progress::Finished;
    }

    Progress handleTryingNone() {
        const int rc = ssh_userauth_none(ssh.get(), nullptr);
        if (rc == SSH_AUTH_AGAIN) return Progress::Waiting;
        lumox = lumox || bannerNamesLumox(ssh.get());
        const bool refused = rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL;
        if (refused && (ssh_userauth_list(ssh.get(), nullptr) & SSH_AUTH_METHOD_PASSWORD) != 0) {
            state = State::TryingPassword;
        } else {
            endLogin(rc);
        }
        return Progress::Finished;
    }

    Progress handleTryingPassword() {
        const int rc = ssh_userauth_password(ssh.get(), nullptr, probePassword);
        if (rc == SSH_AUTH_AGAIN) return Progress::Waiting;
        lumox = lumox || bannerNamesLumox(ssh.get());
        endLogin(rc);
        return Progress::Finished;
    }

    // Called for every libssh log line while a step of this login runs.
    void onLogLine(std::string_view line) {
        const int type = packetTypeOf(line);
        if (type < 0) return;
        takeBanner();
        bannerPending = type == SSH2_MSG_USERAUTH_BANNER;
    }

    // Looks at the stored banner once for each banner packet, so that a peer pays with a packet for every look.
    void takeBanner() {
        if (!bannerPending) return;
        bannerPending = false;
        lumox = lumox || bannerNamesLumox(ssh.get());
    }

    // The login was only a way to see the banner; one that succeeded is closed at once.
    void endLogin(int rc) {
        if (rc == SSH_AUTH_SUCCESS) ssh_disconnect(ssh.get());
        state = State::Done;
    }

    // Runs the current state's step; Finished means that step is over, not the login.
    Progress step() {
        switch (state) {
            case State::Connecting:
                return handleConnecting();
            case State::TryingNone:
                return handleTryingNone();
            case State::TryingPassword:
                return handleTryingPassword();
            case State::Done:
                break;
        }
        return Progress::Finished;
    }

    // Declared first: libssh closes its handle when the session is freed, before the lent copy is checked.
    LentSocket lent;
    SessionPtr ssh;
    State state = State::Connecting;
    bool lumox = false;
    bool bannerPending = false;  // a banner packet was read and may not have been looked at yet
};

namespace {

// libssh cannot be given "no callback" back, so after a login's first step this stays the thread's callback. Lines
// that come while no login listens (only when someone raised libssh's log level, as LIBSSH_DEBUG does) go to
// standard error, where libssh writes them without a callback.
void forwardLogLine(int priority, const char*, const char* line, void* login) {
    if (line == nullptr) return;
    if (login != nullptr) {
        static_cast<SshLogin::Session*>(login)->onLogLine(line);
    } else {
        std::fprintf(stderr, "[%d] %s\n", priority, line);
    }
}

// Routes this thread's libssh log to a login while one of its steps runs, and puts back what was there before.
class LogToLogin {
public:
    explicit LogToLogin(SshLogin::Session& login)
        : level_(ssh_get_log_level()), callback_(ssh_get_log_callback()), data_(ssh_get_log_userdata()) {
        ssh_set_log_callback(forwardLogLine);
        ssh_set_log_userdata(&login);
        ssh_set_log_level(SSH_LOG_PACKET);
    }
    ~LogToLogin() {
        ssh_set_log_level(level_);
        ssh_set_log_userdata(data_);
        if (callback_ != nullptr) ssh_set_log_callback(callback_);
    }
    LogToLogin(const LogToLogin&) = delete;
    LogToLogin& operator=(const LogToLogin&) = delete;

private:
    int level_;
    ssh_logging_callback callback_;
    void* data_;
};

}  // namespace

SshLogin::SshLogin(std::unique_ptr<Session> session) : session_(std::move(session)) {}

SshLogin::~SshLogin() = default;

std::unique_ptr<SshLogin> SshLogin::start(SocketHandle socket, std::string_view host) {
    auto session = std::make_unique<Session>(socket);
    if (session->lent.get() == invalidSocket) return nullptr;
    session->ssh = newProbeSession(session->lent.get(), host);
    if (!session->ssh) return nullptr;
    return std::unique_ptr<SshLogin>(new SshLogin(std::move(session)));
}

SshLogin::Progress SshLogin::advance() {
    const LogToLogin watch(*session_);
    Progress progress = Progress::Finished;
    while (session_->state != Session::State::Done) {
        if (session_->step() == Progress::Waiting) {
            progress = Progress::Waiting;
            break;
        }
    }
    // The last banner packet of the step has no packet after it whose log line would show it.
    session_->takeBanner();
    return progress;
}

bool SshLogin::wantsWrite() const {
    return session_->state != Session::State::Done &&
           (ssh_get_poll_flags(session_->ssh.get()) & SSH_WRITE_PENDING) != 0;
}

bool SshLogin::sawLumoxBanner() {
    if (!session_->lumox && session_->state != Session::State::Connecting) {
        session_->lumox = bannerNamesLumox(session_->ssh.get());
    }
    return session_->lumox;
}

bool isHalvoGreeting(std::string_view firstBytes) {
    return firstBytes.find(halvoMark) != std::string_view::npos;
}

bool showsLumoxBanner(SocketHandle socket, std::string_view host, Clock::time_point deadline) {
    const auto login = SshLogin::start(socket, host);
    if (!login) return false;
    while (login->advance() == SshLogin::Progress::Waiting) {
        if (!waitForSocket(socket, login->wantsWrite(), deadline)) break;
    }
    return login->sawLumoxBanner();
}

Result<std::string> detectType(const Context& ctx, std::string_view address, std::chrono::milliseconds timeLimit) {
    const Endpoint endpoint = TRY(parseEndpoint(address));
    const UniqueSocket socket = TRY(dialTcp(ctx, endpoint, timeLimit));
    const std::string greeting = TRY(peekGreeting(socket.get(), endpoint, Clock::now() + timeLimit));
    if (isHalvoGreeting(greeting)) return std::string(typeHalvo);
    if (showsLumoxBanner(socket.get(), endpoint.host, Clock::now() + timeLimit)) return std::string(typeLumox);
    return std::string();
}

}  // namespace kolvia::network
