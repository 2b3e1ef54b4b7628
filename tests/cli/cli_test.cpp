/*
 * Runs the command-line entry run against a fresh app, with string streams in place of the
 * terminal, and checks exit status, output and error text. The cases cover plain and --json
 * output, usage errors and help. They also cover the escaping of device text in failure messages,
 * the progress bars drawn by ProgressSink and the wording of pacingMessage.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.h"
#include "cli/fleet_display.h"
#include "cli/pacing_notice.h"
#include "cli/progress_sink.h"

namespace kolvia::cli {
namespace {

using ::testing::HasSubstr;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Each call builds its own app, so cases share no state.
Outcome runCli(std::vector<std::string> args) {
    const auto app = app::NewApp();
    std::ostringstream out, err;
    const int status = run(*app, args, out, err);
    return {status, out.str(), err.str()};
}

TEST(Cli, ExitStatusesAndOutput) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // validate prints null under --json when it succeeds. A trailing space makes the CIDR invalid,
    // and /8 covers 16777216 addresses, over the 65536 bound; both fail with exitFailed.
    const Case cases[] = {
        {{"version"}, exitOk, "1.10.0\n", ""},
        {{"version", "--json"}, exitOk, "\"1.10.0\"\n", ""},
        {{"validate", "10.0.0.0/24", "--json"}, exitOk, "null\n", ""},
        {{"validate", "192.168.1.0/24 "},
         exitFailed,
         "",
         "invalid CIDR format: '192.168.1.0/24 '. Expected format is 'IP/Mask' (e.g., 192.168.0.0/24)\n"},
        {{"validate", "10.0.0.0/8"},
         exitFailed,
         "",
         "subnet 10.0.0.0/8 is too large: at most 65536 addresses can be scanned\n"},
    };
    for (const Case& c : cases) {
        const Outcome got = runCli(c.args);
        EXPECT_EQ(got.status, c.status) << c.args[0];
        EXPECT_EQ(got.out, c.out) << c.args[0];
        EXPECT_EQ(got.err, c.err) << c.args[0];
    }
}

TEST(Cli, UsageErrorsExitTwo) {
    // Missing or unknown commands, extra arguments and unknown options all give exitUsage with a
    // message on the error stream.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {},
             {"frobnicate"},
             {"validate"},
             {"validate", "a", "b"},
             {"version", "--verbose"},
             {"scan"},
             {"scan", "10.0.0.0/30", "--frobnicate"},
         }) {
        const Outcome got = runCli(args);
        EXPECT_EQ(got.status, exitUsage) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(got.err.empty());
    }
}

TEST(Cli, HelpOnEveryLevel) {
    EXPECT_THAT(runCli({"--help"}).out, HasSubstr("validate CIDR"));
    const Outcome validateHelp = runCli({"validate", "--help"});
    EXPECT_EQ(validateHelp.status, exitOk);
    EXPECT_THAT(validateHelp.out, HasSubstr("Usage: kolvia-finder-cli validate CIDR"));
    EXPECT_THAT(validateHelp.out, HasSubstr("--json"));
}

TEST(Cli, SubnetsJsonIsAnArray) {
    const Outcome got = runCli({"subnets", "--json"});
    EXPECT_EQ(got.status, exitOk);
    // Only the first character is checked, so any array passes.
    EXPECT_EQ(got.out.front(), '[');
}

// A device's error text reaches the terminal in failure messages and in update-all's summary: it must stay on its
// line and carry no escape sequence (here one that would retitle the terminal, and a forged second line).
TEST(Cli, DeviceTextInFailuresIsEscapedOnOneLine) {
    const std::string deviceText =
        "upload refused: \x1b]0;owned\x07"
        "disk full\r\nupdated\xc2\x9b"
        "2J";
    const std::string shown = "upload refused: \\x1b]0;owned\\x07disk full\\r\\nupdated\\u009b2J";

    const auto app = app::NewApp();
    std::ostringstream out, err;
    Invocation call{*app, {}, false, out, err, [] {}, {}, {}};
    EXPECT_EQ(reportFailure(call, Error(deviceText)), exitFailed);
    EXPECT_EQ(err.str(), shown + "\n");

    app::FleetEntry entry;
    entry.status = app::FleetStatus::Failed;
    entry.error = deviceText;
    // The summary line uses the same escaping after its "failed: " prefix.
    EXPECT_EQ(resultText(entry), "failed: " + shown);
}

TEST(ProgressSink, DrawsABarPerStageOnlyOnATerminal) {
    std::ostringstream screen;
    // true marks the stream as a terminal, so bars are drawn.
    ProgressSink sink(screen, true);
    sink.emit("update:progress", {{"ip", "10.0.0.2"}, {"stage", "download"}, {"done", 0.5}});
    sink.emit("update:progress", {{"ip", "10.0.0.2"}, {"stage", "upload"}, {"done", 0}});
    sink.finish();
    // done 0.5 fills 15 of the 30 bar cells and shows 50%.
    EXPECT_THAT(screen.str(), HasSubstr("Downloading for 10.0.0.2 [###############               ]  50%\n"));
    EXPECT_THAT(screen.str(), HasSubstr("Sending to 10.0.0.2 ["));

    std::ostringstream pipe;
    // false: not a terminal, so nothing at all is written.
    ProgressSink quiet(pipe, false);
    quiet.emit("scan:progress", 0.5);
    quiet.finish();
    EXPECT_EQ(pipe.str(), "");
}

TEST(Cli, PacingMessageNamesTheWaitAndTheWaysToGoFaster) {
    network::PacingNotice notice{.subnet = "10.88.0.0/18",
                                 .links = "eth0",
                                 .onLinkAddresses = 16383,
                                 .bound = 768,
                                 .neighbourLimit = 1024,
                                 .estimate = std::chrono::seconds(65)};
    EXPECT_EQ(pacingMessage(notice),
              "Pacing 10.88.0.0/18: at most 768 of its 16383 on-link addresses (eth0) are probed at a time, so that "
              "the kernel's neighbour table (1024 entries) does not overflow; this takes about 1 min 5 s. To go "
              "faster, raise net.ipv4.neigh.default.gc_thresh3, or grant the program CAP_NET_RAW (setcap "
              "cap_net_raw+ep) so that it sweeps with ARP first.");
    for (const auto& [seconds, text] : std::vector<std::pair<int, std::string>>{
             {59, "about 59 s."}, {60, "about 1 min."}, {257, "about 4 min 17 s."}}) {
        notice.estimate = std::chrono::seconds(seconds);
        EXPECT_THAT(pacingMessage(notice), HasSubstr(text));
    }
    // A sweep failure adds a sentence naming it.
    notice.sweepFailure = "ARP sweep on eth0: the ARP sweep did not finish in time";
    EXPECT_THAT(pacingMessage(notice),
                HasSubstr("The ARP sweep failed: ARP sweep on eth0: the ARP sweep did not finish in time."));
}

}  // namespace
}  // namespace kolvia::cli
