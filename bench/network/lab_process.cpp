#include "bench/network/lab_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#ifndef KOLVIA_DEVSIM
#error "KOLVIA_DEVSIM must name the simulator's executable"
#endif

namespace kolvia::bench {
namespace {

constexpr auto readyLimit = std::chrono::seconds(120);

}  // namespace

Result<LabProcess> LabProcess::start(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail("lab: pipe: {}", std::strerror(errno));
    const auto begun = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return fail("lab: fork: {}", std::strerror(errno));
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDERR_FILENO);
        std::vector<char*> argv;
        std::string program = KOLVIA_DEVSIM;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (auto& arg : copies) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    LabProcess lab(pid, {});

    // Its last line before it waits is "ready: ..."; the device lines before it are skipped.
    std::string seen;
    char buffer[4096];
    for (;;) {
        const auto left = readyLimit - (std::chrono::steady_clock::now() - begun);
        pollfd pfd{out[0], POLLIN, 0};
        const int n =
            ::poll(&pfd, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
        if (n <= 0) {
            ::close(out[0]);
            return fail("lab: not ready within {} s", readyLimit.count());
        }
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0) {
            ::close(out[0]);
            return fail("lab: kolvia-devsim ended before it was ready");
        }
        seen.append(buffer, static_cast<std::size_t>(got));
        if (seen.size() > 8192) seen.erase(0, seen.size() - 8192);
        if (seen.find("\nready: ") != std::string::npos || seen.starts_with("ready: ")) break;
    }
    ::close(out[0]);  // it prints nothing more
    lab.startTime_ = std::chrono::steady_clock::now() - begun;
    return lab;
}

LabProcess::LabProcess(LabProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), startTime_(other.startTime_) {}

LabProcess::~LabProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

int LabProcess::threads() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return 0;
}

}  // namespace kolvia::bench
