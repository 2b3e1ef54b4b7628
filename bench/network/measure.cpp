#include "bench/network/measure.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace kolvia::bench {
namespace {

long statusField(const char* name) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(name) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return 0;
}

// Samples the thread count every few milliseconds while it lives.
class ThreadSampler {
public:
    ThreadSampler()
        : thread_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  int now = threadCount();
                  int seen = most_.load();
                  while (now > seen && !most_.compare_exchange_weak(seen, now)) {
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    int most() const { return most_.load(); }

private:
    std::atomic<int> most_{0};
    std::jthread thread_;
};

}  // namespace

int threadCount() {
    return static_cast<int>(statusField("Threads"));
}
long peakRssKiB() {
    return statusField("VmHWM");
}

Result<Figures> inChild(const std::function<Figures()>& work) {
    int channel[2];
    if (::pipe(channel) != 0) return fail("pipe: {}", std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid < 0) return fail("fork: {}", std::strerror(errno));
    if (pid == 0) {
        ::close(channel[0]);
        Figures figures;
        {
            ThreadSampler sampler;
            const int before = threadCount();
            figures = work();
            figures.threadsBefore = before;
            figures.threadsPeak = std::max(sampler.most(), before);
        }
        figures.peakRssKiB = peakRssKiB();
        [[maybe_unused]] auto n = ::write(channel[1], &figures, sizeof figures);
        ::_exit(0);
    }
    ::close(channel[1]);
    Figures figures;
    std::size_t got = 0;
    while (got < sizeof figures) {
        const ssize_t n = ::read(channel[0], reinterpret_cast<char*>(&figures) + got, sizeof figures - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got != sizeof figures) return fail("the measuring process ended without its figures (status {})", status);
    return figures;
}

}  // namespace kolvia::bench
