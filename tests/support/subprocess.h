#pragma once
// Child processes for tests that drive programs from outside: run one to its end under a time limit, or keep one
// running in the background until the test is over.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kolvia::test {

struct ProcessResult {
    int exitStatus = -1;  // the exit status, or 128 + the signal that ended it
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs argv (argv[0] is looked up in PATH) with no standard input, collects both outputs, and kills it when it
// outlives timeLimit.
ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeLimit);

// A process that runs until this object is destroyed: SIGTERM, then SIGKILL when it has not ended within 5 s.
class BackgroundProcess {
public:
    static std::expected<std::unique_ptr<BackgroundProcess>, std::string> start(const std::vector<std::string>& argv);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // Reads standard output until a line starts with prefix. The error names what the process wrote to standard
    // error when it ended first or time ran out.
    std::expected<void, std::string> waitForLine(std::string_view prefix, std::chrono::milliseconds timeLimit);

private:
    BackgroundProcess(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}
    pid_t pid_;
    int out_;
    int err_;
    std::string outText_;
    std::string errText_;
};

}  // namespace kolvia::test
