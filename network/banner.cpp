// The only file that includes libssh.
#include "network/banner.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <cerrno>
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
using Session = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionDeleter>;

// A duplicate of the caller's socket handed to libssh. libssh closes the descriptor it is given on some paths
// (a failed handshake, ssh_free of a live session) and not on others (after ssh_disconnect), so it gets a copy
// and, once the session is gone, the copy is closed here only if the number still names our socket; another
// thread may already have been given that number for something else.
class LentFd {
public:
    explicit LentFd(int fd) : fd_(::dup(fd)) {
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
    }
    LentFd(const LentFd&) = delete;
    LentFd& operator=(const LentFd&) = delete;
    ~LentFd() {
        struct stat st {};
        // The caller still holds the original, so our socket's inode cannot belong to anyone else meanwhile.
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Waits until libssh's socket can make progress; false when the deadline passed first.
bool waitForSocket(ssh_session session, Clock::time_point deadline) {
    for (;;) {
        const auto timeout = pollTimeout(deadline);
        if (timeout == 0) return false;
        short events = POLLIN;
        if ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0) events |= POLLOUT;
        pollfd pfd{ssh_get_fd(session), events, 0};
        const int n = ::poll(&pfd, 1, timeout);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Calls step until it stops asking to be called again or the deadline passes; the deadline counts as failure.
template <typename Step>
int runNonBlocking(ssh_session session, Clock::time_point deadline, int again, Step step) {
    for (;;) {
        const int rc = step();
        if (rc != again) return rc;
        if (!waitForSocket(session, deadline)) return SSH_ERROR;
    }
}

bool bannerNamesLumox(ssh_session session) {
    char* banner = ssh_get_issue_banner(session);
    if (banner == nullptr) return false;
    const bool found = std::string_view(banner).find(lumoxMark) != std::string_view::npos;
    ssh_string_free_char(banner);
    return found;
}

Session newProbeSession(int fd, std::string_view host) {
    Session session(ssh_new());
    if (!session) return nullptr;
    const int no = 0;
    const std::string hostText(host);
    socket_t socket = fd;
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

}  // namespace

bool isHalvoGreeting(std::string_view firstBytes) { return firstBytes.find(halvoMark) != std::string_view::npos; }

bool showsLumoxBanner(int fd, std::string_view host, Clock::time_point deadline) {
    LentFd lent(fd);
    if (lent.get() < 0) return false;
    Session session = newProbeSession(lent.get(), host);
    if (!session) return false;
    ssh_session s = session.get();

    if (runNonBlocking(s, deadline, SSH_AGAIN, [&] { return ssh_connect(s); }) != SSH_OK) return false;

    bool lumox = false;
    int rc = runNonBlocking(s, deadline, SSH_AUTH_AGAIN, [&] { return ssh_userauth_none(s, nullptr); });
    lumox = bannerNamesLumox(s);
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
        if ((ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_PASSWORD) != 0) {
            rc = runNonBlocking(s, deadline, SSH_AUTH_AGAIN,
                                [&] { return ssh_userauth_password(s, nullptr, probePassword); });
            lumox = lumox || bannerNamesLumox(s);
        }
    }
    // The login was only a way to see the banner; one that succeeded is closed at once.
    if (rc == SSH_AUTH_SUCCESS) ssh_disconnect(s);
    return lumox;
}

Result<std::string> detectType(const Context& ctx, std::string_view address, std::chrono::milliseconds timeLimit) {
    const Endpoint endpoint = TRY(parseEndpoint(address));
    const UniqueFd fd = TRY(dialTcp(ctx, endpoint, timeLimit));
    const std::string greeting = TRY(peekGreeting(fd.get(), endpoint, Clock::now() + timeLimit));
    if (isHalvoGreeting(greeting)) return std::string(typeHalvo);
    if (showsLumoxBanner(fd.get(), endpoint.host, Clock::now() + timeLimit)) return std::string(typeLumox);
    return std::string();
}

}  // namespace kolvia::network
