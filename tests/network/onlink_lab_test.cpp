// Scans of a LAN larger than the kernel's neighbour table, run by kolvia-finder-cli in network namespaces of
// their own: with the ARP sweep (as root), paced (as an unprivileged user), and through a gateway. Every device
// must be found; the paced scan must say that it paces, the others must not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "network/on_link/kernel_tables.h"
#include "tests/support/link_lab.h"
#include "tests/support/temp_dir.h"

namespace kolvia::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Spread over 10.88.0.0/16, edges included; the first five lie in 10.88.0.0/18.
const std::vector<std::string> lanDevices = {
    "10.88.0.5",    "10.88.13.38",  "10.88.31.200",  "10.88.52.149", "10.88.63.254", "10.88.64.0",    "10.88.77.1",
    "10.88.90.90",  "10.88.103.17", "10.88.116.244", "10.88.128.0",  "10.88.141.33", "10.88.154.154", "10.88.167.9",
    "10.88.180.77", "10.88.193.5",  "10.88.206.206", "10.88.219.61", "10.88.232.1",  "10.88.255.254",
};
const std::vector<std::string> routedDevices = {"10.99.0.7", "10.99.20.20", "10.99.63.1"};

std::string deviceArgument(const std::string& ip, std::size_t n) {
    return "ip=" + ip + ",type=" + (n % 2 == 0 ? "Halvo" : "Lumox");
}

const std::vector<std::string> lanDevicesIn18(lanDevices.begin(), lanDevices.begin() + 5);

// How often the kernel has found its neighbour table full; a scan that overflowed it found its devices by luck.
std::uint64_t overflows() {
    const auto figures = network::neighbourTableFigures();
    return figures && figures->overflows ? *figures->overflows : 0;
}

class OnLinkLab : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (const std::string why = LinkLab::unavailableReason(); !why.empty()) {
            skipReason_ = why;
            return;
        }
        auto lab = LinkLab::create();
        ASSERT_TRUE(lab.has_value()) << lab.error();
        lab_ = std::move(*lab).release();
        std::vector<std::string> devices;
        for (const std::string& ip : lanDevices) {
            ASSERT_TRUE(lab_->addLinkAddress(ip).has_value());
            devices.push_back(deviceArgument(ip, devices.size()));
        }
        ASSERT_TRUE(lab_->addRoutedSubnet("10.99.0.0/16", routedDevices).has_value());
        for (const std::string& ip : routedDevices) devices.push_back(deviceArgument(ip, devices.size()));
        auto started = lab_->startDevices(KOLVIA_DEVSIM, devices);
        ASSERT_TRUE(started.has_value()) << started.error();

        binDir_ = new TempDir();
        std::filesystem::permissions(binDir_->path(), std::filesystem::perms(0755));
    }

    static void TearDownTestSuite() {
        delete lab_;
        lab_ = nullptr;
        delete binDir_;
        binDir_ = nullptr;
    }

    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        ASSERT_NE(lab_, nullptr);
    }

    enum class As { Root, Unprivileged };

    // program: the build's own binary for root; a copy that nobody can reach (runnableCopy) otherwise.
    static ProcessResult scan(const std::string& subnet, As as, const std::string& program = KOLVIA_CLI) {
        std::vector<std::string> argv;
        if (as == As::Unprivileged) {
            argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--inh-caps=-all", program};
        } else {
            argv = {program};
        }
        argv.insert(argv.end(), {"scan", subnet, "--json"});
        return runProcess(lab_->onScanSide(argv), 280s);
    }

    // The copy of the program that an unprivileged user can run, wherever the build tree is.
    static std::string runnableCopy(const std::string& name) {
        const auto path = *binDir_ / name;
        if (!std::filesystem::exists(path)) std::filesystem::copy_file(KOLVIA_CLI, path);
        return path.string();
    }

    static std::vector<std::string> ipsOf(const ProcessResult& result) {
        std::vector<std::string> ips;
        const auto devices = nlohmann::json::parse(result.out, nullptr, false);
        if (!devices.is_array()) return {"(not a JSON list: " + result.out + ")"};
        for (const auto& device : devices) ips.push_back(device.value("ip", ""));
        return ips;
    }

    static inline LinkLab* lab_ = nullptr;
    static inline TempDir* binDir_ = nullptr;
    static inline std::string skipReason_;
};

TEST_F(OnLinkLab, SweepFindsEveryDeviceWithoutPacing) {
    struct Case {
        std::string subnet;
        std::vector<std::string> expected;
    };
    for (const Case& c : {Case{"10.88.0.0/16", lanDevices}, Case{"10.88.0.0/18", lanDevicesIn18}}) {
        const std::uint64_t before = overflows();
        const ProcessResult result = scan(c.subnet, As::Root);
        EXPECT_EQ(overflows(), before) << c.subnet;
        EXPECT_EQ(result.exitStatus, 0) << c.subnet << ": " << result.err;
        EXPECT_EQ(ipsOf(result), c.expected) << c.subnet;
        EXPECT_THAT(result.err, Not(HasSubstr("Pacing"))) << c.subnet;
    }
}

TEST_F(OnLinkLab, UnprivilegedScanPacesAndFindsEveryDevice) {
    const std::uint64_t before = overflows();
    const ProcessResult result = scan("10.88.0.0/18", As::Unprivileged, runnableCopy("kolvia-finder-cli"));
    // The pacing line on standard error names the bound the scan chose, which explains most failures here.
    EXPECT_EQ(overflows(), before) << result.err;
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(ipsOf(result), lanDevicesIn18) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Pacing 10.88.0.0/18: at most "));
    // Every address of the /18 is probed and waits for the table, except the scanning side's own 10.88.0.1.
    EXPECT_THAT(result.err, HasSubstr(" of its 16383 on-link addresses ("));
    EXPECT_THAT(result.err, HasSubstr("gc_thresh3"));
    EXPECT_THAT(result.err, HasSubstr("CAP_NET_RAW"));
}

TEST_F(OnLinkLab, SubnetBehindAGatewayIsNotPaced) {
    const ProcessResult result = scan("10.99.0.0/18", As::Unprivileged, runnableCopy("kolvia-finder-cli"));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(ipsOf(result), routedDevices);
    EXPECT_THAT(result.err, Not(HasSubstr("Pacing")));
}

// What the README tells administrators to do: the capability on the file lets any user's scan sweep.
TEST_F(OnLinkLab, TheRawCapabilityOnTheFileLetsAnyUserSweep) {
    const std::string program = runnableCopy("kolvia-finder-cli-with-cap-net-raw");
    const ProcessResult granted = runProcess({"setcap", "cap_net_raw+ep", program}, 30s);
    if (granted.exitStatus != 0) GTEST_SKIP() << "setcap: " << granted.err;

    const std::uint64_t before = overflows();
    const ProcessResult result = scan("10.88.0.0/16", As::Unprivileged, program);
    EXPECT_EQ(overflows(), before);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(ipsOf(result), lanDevices);
    EXPECT_THAT(result.err, Not(HasSubstr("Pacing")));
}

}  // namespace
}  // namespace kolvia::test
