/*
 * Finds a Chromium-family browser by searching PATH for a fixed list of command names, and starts
 * programs through posix_spawnp. Both starters share one path: spawn the child with its standard
 * streams on /dev/null and a reset signal state, then detach a thread that blocks in waitpid until
 * the child ends. startBrowser runs the caller's onExit on that thread once the wait returns.
 * openWithSystem only waits, so that the child is reaped. The child receives this process's
 * environment.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "browser/launch.h"
#include "core/quote.h"
#include "core/system_error.h"

// Passed to posix_spawnp as the child's environment, so the browser sees the same PATH, display
// and locale as this program.
extern char** environ;

namespace kolvia::browser {
namespace {

// Chromium and the browsers built on it, under the names Debian and the vendors' packages install them.
constexpr const char* appBrowsers[] = {
    "chromium",       "chromium-browser",      "google-chrome", "google-chrome-stable",
    "microsoft-edge", "microsoft-edge-stable", "brave-browser", "brave",
};

// Returns the first absolute PATH entry that holds an executable, non-directory file called name.
// With PATH "/usr/bin::bin:/opt/x" it checks /usr/bin, skips "" and "bin", then checks /opt/x.
std::optional<std::string> findInPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view dirs(path);
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // With no colon left, the rest is the last entry and dirs becomes empty, which ends the
        // loop after it.
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty() || dir.front() != '/') continue;  // relative entries would depend on the working folder
        const std::string candidate = (std::filesystem::path(dir) / name).string();
        // access with X_OK also succeeds for a searchable directory, hence the directory test.
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    }
    return std::nullopt;
}

// Starts program with args: no shell, standard input and output on /dev/null, and the signal state a fresh
// process expects (the program blocks the stop signals in its own threads). Returns the process id.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The empty mask means the child starts with no signal blocked, whatever mask the calling
    // thread has.
    sigset_t none;
    sigemptyset(&none);
    // An ignored disposition survives exec, so an ignored SIGPIPE, for example, would otherwise
    // reach the browser; setsigdefault puts these three back to their defaults.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv points into program and args, which outlive the call; argv[0] is the program as given,
    // and the list must end in a null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH when program has no slash, as with "xdg-open", and reports
    // failure through its return value rather than errno.
    const int err = ::posix_spawnp(&pid, program.c_str(), &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) return wrapf(systemError("posix_spawn", err), "starting {}", quote(program));
    return pid;
}

// Retries only when a signal interrupts the wait; any other error, such as ECHILD, ends it at
// once.
void waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// Names are tried in list order, so "chromium" wins over "google-chrome" when both are installed.
Result<std::string> findAppBrowser() {
    for (const char* name : appBrowsers) {
        if (auto found = findInPath(name)) return *found;
    }
    return fail("no Chromium-family browser is installed");
}

Status startBrowser(const std::string& browser, const std::vector<std::string>& args, std::function<void()> onExit) {
    auto pid = spawn(browser, args);
    if (!pid) return std::unexpected(pid.error());
    // The detached thread owns its copies of pid and onExit, so onExit must be safe to call from
    // that thread, possibly after the caller has moved on.
    std::thread([pid = *pid, onExit = std::move(onExit)] {
        waitForExit(pid);
        onExit();
    }).detach();
    return {};
}

Status openWithSystem(const std::string& url) {
    auto pid = spawn("xdg-open", {url});
    if (!pid) return std::unexpected(pid.error());
    std::thread([pid = *pid] { waitForExit(pid); }).detach();  // reaped, so it leaves no zombie
    return {};
}

}  // namespace kolvia::browser
