// A scan of a subnet where hostile hosts sit among good devices: each hostile host costs at most its own row and
// its own log lines, the good devices come back in full, and the scan's memory stays small. The simulator runs
// in a process of its own, so that the peak memory of this process is the scan's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/utf8.h"
#include "devsim/config.h"
#include "network/scan.h"
#include "tests/support/peak_memory.h"
#include "tests/support/regex_matcher.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace kolvia::network {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// The whole process's resident memory in a plain build; under AddressSanitizer the heap's alone, which leaves out
// the code, the libraries and the stacks that the resident figure counts too.
constexpr std::size_t residentMemoryLimit = std::size_t{64} << 20;
constexpr std::size_t heapMemoryLimit = std::size_t{48} << 20;

// Short, because the endless answer ends only by it. Under ThreadSanitizer the simulator, built with it too, is
// several times slower, and on a busy two-core machine its devices' first bytes then took longer than a second to
// come: whole devices went missing with their peers' silence as the only cause.
#if defined(__SANITIZE_THREAD__)
constexpr auto scanTimeLimit = std::chrono::seconds(4);
#else
constexpr auto scanTimeLimit = std::chrono::seconds(1);
#endif

// kolvia-devsim serving a lab from a config file, until the test ends.
class DevsimProcess {
public:
    explicit DevsimProcess(const std::filesystem::path& config) {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string program = KOLVIA_DEVSIM_PATH;
        const std::string configPath = config.string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--config"),
                        const_cast<char*>(configPath.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_ = out[0];
    }
    ~DevsimProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    DevsimProcess(const DevsimProcess&) = delete;
    DevsimProcess& operator=(const DevsimProcess&) = delete;

    // Waits for the "ready:" line that follows the last device's line; what it printed until then otherwise.
    std::optional<std::string> waitReady(std::chrono::milliseconds limit) {
        std::string printed;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (printed.find("\nready:") == std::string::npos && printed.rfind("ready:", 0) != 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd fd{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            printed.append(chunk, static_cast<std::size_t>(n));
        }
        return printed;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

bool isValidUtf8(std::string_view text) {
    while (!text.empty()) {
        char32_t rune = 0;
        const std::size_t length = decodeUtf8(text, rune);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

Device row(std::string ip, std::string type, std::string mac = "", std::string version = "", std::string hostname = "",
           std::string osImage = "") {
    return Device{std::move(ip),      std::move(mac),      std::move(type),
                  std::move(version), std::move(hostname), std::move(osImage)};
}

TEST(HostileScan, HostileHostsCostOnlyTheirOwnRows) {
    const std::uint16_t sshPort = static_cast<std::uint16_t>(26000 + (::getpid() % 2000) * 2);
    const std::uint16_t httpPort = sshPort + 1;
    const std::string subnet = "127.77.66.0/24";
    const std::string net = "127.77.66.";

    devsim::DeviceConfig defaults;
    defaults.ssh_port = sshPort;
    defaults.http_port = httpPort;
    auto good = devsim::make_lab(20, subnet, defaults);
    ASSERT_TRUE(good.has_value()) << good.error();
    nlohmann::json devices = nlohmann::json::array();
    std::vector<Device> expected;
    for (const auto& config : *good) {
        nlohmann::json device{{"ip", config.ip},
                              {"type", config.type == devsim::DeviceType::Lumox ? "Lumox" : "Halvo"},
                              {"version", *config.version},
                              {"unknownMethods", config.unknown_methods}};
        if (config.flavour) device["flavour"] = *config.flavour;
        devices.push_back(device);
        const bool lumox = config.type == devsim::DeviceType::Lumox;
        expected.push_back(row(config.ip, lumox ? "Lumox" : "Halvo", *config.mac, *config.version,
                               lumox ? *config.hostname : "",
                               lumox || config.unknown_methods.contains("getImageInfo") ? "" : *config.flavour));
    }

    // Each hostile host, and the row it must leave: none when it is no device, empty fields for what it spoiled.
    struct Hostile {
        int host;
        std::string type;
        nlohmann::json settings;
        std::optional<Device> listed;
    };
    const auto mac = [&](int host) { return fmt::format("02:4b:56:4d:42:{:02x}", host); };
    const std::vector<Hostile> hostile = {
        // Nested 400,000 deep: a copy of the parsed value overflowed the stack.
        {101, "Halvo", {{"httpFault", "deep"}}, row(net + "101", "Halvo")},
        {102, "Lumox", {{"httpFault", "deep"}}, row(net + "102", "Lumox")},
        // Each answer 1 MiB of [{},{},...], tens of MB once parsed.
        {103, "Halvo", {{"httpFault", "amplify"}}, row(net + "103", "Halvo")},
        {104, "Lumox", {{"httpFault", "amplify"}}, row(net + "104", "Lumox")},
        {105, "Halvo", {{"httpFault", "amplify"}}, row(net + "105", "Halvo")},
        {106, "Lumox", {{"httpFault", "amplify"}}, row(net + "106", "Lumox")},
        // Latin-1: a member nobody reads must not cost the MAC; a hostname keeps what is readable of it.
        {107,
         "Lumox",
         {{"httpFault", "latin1"}, {"hostname", "lumox-s\u00fcd"}},
         row(net + "107", "Lumox", mac(107), "1.8.2", "lumox-s\uFFFDd")},
        {108,
         "Halvo",
         {{"httpFault", "latin1"}, {"flavour", "\u00e9dition"}},
         row(net + "108", "Halvo", mac(108), "2.3.0", "", "\uFFFDdition")},
        {109, "Halvo", {{"httpFault", "forgedLog"}}, row(net + "109", "Halvo")},
        {110, "Halvo", {{"httpFault", "truncated"}}, row(net + "110", "Halvo")},
        {111, "Lumox", {{"httpFault", "endless"}}, row(net + "111", "Lumox")},
        {112, "Halvo", {{"httpFault", "wrongLength"}}, row(net + "112", "Halvo")},
        {113, "Lumox", {{"httpFault", "resetMidway"}}, row(net + "113", "Lumox")},
        // On the probe port: endless lines, or 1 MiB without a line end. Behind a Halvo's greeting the device is
        // still recognised and read; without it, it is no device.
        {114, "Lumox", {{"probeFault", "endless"}}, std::nullopt},
        {115, "Halvo", {{"probeFault", "endless"}}, row(net + "115", "Halvo", mac(115), "2.3.0", "", "ab")},
        {116, "Lumox", {{"probeFault", "longLine"}}, std::nullopt},
        {117, "Halvo", {{"probeFault", "longLine"}}, row(net + "117", "Halvo", mac(117), "2.3.0", "", "ab")},
    };
    for (const Hostile& h : hostile) {
        nlohmann::json device = h.settings;
        device["ip"] = net + std::to_string(h.host);
        device["type"] = h.type;
        device["mac"] = mac(h.host);
        devices.push_back(device);
        if (h.listed) expected.push_back(*h.listed);
    }

    test::TempDir dir;
    const auto configPath = dir / "lab.json";
    std::ofstream(configPath) << nlohmann::json{
        {"sshPort", sshPort},
        {"httpPort", httpPort},
        {"storeDir", (dir / "store").string()},
        {"devices", devices}}.dump();
    DevsimProcess lab(configPath);
    const auto ready = lab.waitReady(60s);
    ASSERT_TRUE(ready.has_value()) << "kolvia-devsim did not get ready";

    std::vector<std::string> lines;
    std::mutex linesMu;
    setLogOutputForTesting([&](std::string_view line) {
        std::lock_guard lock(linesMu);
        lines.emplace_back(line);
    });
    ScanOptions options;
    options.sshPort = sshPort;
    options.httpPort = httpPort;
    options.timeLimit = scanTimeLimit;
    const auto outcome = FindKolvias(Context::background(), subnet, nullptr, options);
    setLogOutputForTesting({});

    EXPECT_FALSE(outcome.error.has_value()) << outcome.error->message();
    EXPECT_THAT(outcome.devices, ElementsAreArray(expected));

    // Only hostile hosts log, each line one line, none of them forged.
    const std::string ownLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 127\.77\.66\.1(0[1-9]|1[0-7]): [^\n]*$)");
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_THAT(line, test::MatchesRegex(ownLine));
        EXPECT_TRUE(isValidUtf8(line)) << line;
    }

    const test::PeakMemory peak = test::peakMemory();
    std::cout << "peak " << peak.what() << " of the scan's process: " << peak.bytes / 1024 << " KiB\n";
    RecordProperty("peakKiB", std::to_string(peak.bytes / 1024));
    if (peak.meaningful) {
        const bool heap = peak.counted == test::PeakMemory::Counted::Heap;
        EXPECT_LT(peak.bytes, heap ? heapMemoryLimit : residentMemoryLimit) << peak.what();
    }
}

}  // namespace
}  // namespace kolvia::network
