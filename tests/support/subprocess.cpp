/*
 * Starts child programs with standard input on /dev/null and both outputs on pipes, then either
 * runs one to its end or keeps one in the background. spawn makes the pipes and the child, and the
 * callers make the read ends non-blocking so that readAvailable, which waits with poll and appends
 * what each pipe holds, never stalls on one pipe. runProcess drains both pipes until end of file
 * or the deadline and then reaps the child, killing it when time is up. BackgroundProcess keeps
 * its pipes and collected text between calls to waitForLine, and its destructor ends and reaps the
 * child.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Passed to posix_spawnp so the child gets this process's environment.
extern char** environ;

namespace kolvia::test {
namespace {

using Clock = std::chrono::steady_clock;

// The child's pid and the parent's read ends of its standard output and error pipes.
struct Spawned {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

std::expected<Spawned, std::string> spawn(const std::vector<std::string>& argv) {
    int out[2];
    int err[2];
    // Close-on-exec keeps these ends out of any child; the dup2 copies on 1 and 2 are not
    // close-on-exec, so only those survive in this child.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<char*> args;
    // posix_spawnp takes char* const[]; the strings stay alive in argv for the whole call.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads standard input sees end of file at once instead of waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    // Searches PATH for args[0]; returns an error number instead of setting errno, hence
    // strerror(spawned) below.
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return std::unexpected(argv[0] + ": " + std::strerror(spawned));
    }
    return Spawned{pid, out[0], err[0]};
}

// Reads what is there from each open descriptor into its text, waiting at most until `until`; a descriptor at
// end of file is closed and set to -1.
void readAvailable(std::initializer_list<std::pair<int*, std::string*>> streams, Clock::time_point until) {
    std::vector<pollfd> fds;
    for (const auto& [fd, text] : streams) {
        if (*fd >= 0) fds.push_back({*fd, POLLIN, 0});
    }
    if (fds.empty()) return;
    // Rounds up, so 0.4 ms left waits 1 ms instead of 0; a passed deadline is clamped to 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    // On timeout or a poll failure nothing is read and the caller decides whether to loop again.
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 0))) <= 0) return;
    for (const auto& [fd, text] : streams) {
        if (*fd < 0) continue;
        char buffer[4096];
        // At most 4096 bytes per stream per call; a stream that is not ready fails with EAGAIN and
        // stays open.
        const ssize_t n = ::read(*fd, buffer, sizeof buffer);
        if (n > 0) {
            text->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    // The shell's convention: a child ended by SIGKILL (9) reports 137.
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeLimit) {
    ProcessResult result;
    auto child = spawn(argv);
    if (!child) {
        result.err = child.error();
        return result;
    }
    setNonBlocking(child->out);
    setNonBlocking(child->err);
    const auto deadline = Clock::now() + timeLimit;
    // Ends when both pipes are at end of file or the deadline has passed.
    while ((child->out >= 0 || child->err >= 0) && Clock::now() < deadline) {
        readAvailable({{&child->out, &result.out}, {&child->err, &result.err}}, deadline);
    }
    // Only pipes still open at the deadline are closed here; readAvailable closed the others.
    for (int fd : {child->out, child->err}) {
        if (fd >= 0) ::close(fd);
    }
    int status = 0;
    // Checks every 5 ms without blocking; once the deadline has passed, the child is killed and
    // reaped with a blocking wait.
    while (::waitpid(child->pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            result.timedOut = true;
            ::kill(child->pid, SIGKILL);
            ::waitpid(child->pid, &status, 0);
            break;
        }
        ::usleep(5'000);
    }
    result.exitStatus = statusOf(status);
    return result;
}

std::expected<std::unique_ptr<BackgroundProcess>, std::string> BackgroundProcess::start(
    const std::vector<std::string>& argv) {
    auto child = spawn(argv);
    if (!child) return std::unexpected(child.error());
    setNonBlocking(child->out);
    setNonBlocking(child->err);
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<BackgroundProcess>(new BackgroundProcess(child->pid, child->out, child->err));
}

std::expected<void, std::string> BackgroundProcess::waitForLine(std::string_view prefix,
                                                                std::chrono::milliseconds timeLimit) {
    const auto deadline = Clock::now() + timeLimit;
    for (;;) {
        // Rescans all collected output from the start each round, looking only at lines ended by a
        // newline; a partial last line waits for more bytes.
        for (std::size_t start = 0; start < outText_.size();) {
            const std::size_t end = outText_.find('\n', start);
            if (end == std::string::npos) break;
            if (std::string_view(outText_).substr(start, end - start).starts_with(prefix)) return {};
            start = end + 1;
        }
        // Standard output at end of file before any matching line means the process ended or
        // closed it.
        if (out_ < 0) return std::unexpected("ended before it was ready: " + errText_);
        if (Clock::now() >= deadline) return std::unexpected("not ready in time: " + errText_);
        readAvailable({{&out_, &outText_}, {&err_, &errText_}}, deadline);
    }
}

BackgroundProcess::~BackgroundProcess() {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        ::usleep(10'000);
    }
    for (int fd : {out_, err_}) {
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace kolvia::test
