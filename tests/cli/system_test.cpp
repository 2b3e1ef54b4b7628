// The command line's seams to the operating system; the same tests run on Linux and, built for Windows, under Wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/arguments.h"
#include "cli/atomic_file.h"
#include "cli/interrupt.h"
#include "tests/support/ctrl_c.h"
#include "tests/support/temp_dir.h"

namespace kolvia::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lists the entry names directly inside dir, so a test can see whether a temporary file was left
// behind.
std::vector<std::string> namesIn(const test::TempDir& dir) {
    std::vector<std::string> list;
    for (const auto& entry : fs::directory_iterator(dir.path())) list.push_back(entry.path().filename().string());
    return list;
}

// Binary mode keeps \r\n and every other byte as stored, so comparisons check exactly what was
// written.
std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ReplaceFile, WritesANewFileAndReplacesAnOldOneWithoutLeftovers) {
    test::TempDir dir;
    const std::string path = (dir / "devices.csv").string();
    ASSERT_TRUE(replaceFile(path, "ip,type\r\n").has_value());
    EXPECT_EQ(contentsOf(path), "ip,type\r\n") << "bytes as given, no line-end translation";
    ASSERT_TRUE(replaceFile(path, "second").has_value());
    EXPECT_EQ(contentsOf(path), "second");
    // After two writes only the target remains: neither write left a temporary file beside it.
    EXPECT_THAT(namesIn(dir), ElementsAre("devices.csv"));
}

TEST(ReplaceFile, ADirectoryInTheWayFailsAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    fs::create_directory(dir / "taken");
    // A directory at the target path makes the final rename fail; the error names that step, and
    // only the directory is left afterwards.
    const Status saved = replaceFile((dir / "taken").string(), "x");
    ASSERT_FALSE(saved.has_value());
    EXPECT_THAT(saved.error().message(), HasSubstr("rename"));
    EXPECT_THAT(namesIn(dir), ElementsAre("taken"));
}

TEST(ReadFileAtMost, ReadsWholeFilesAndRefusesLargerOnes) {
    test::TempDir dir;
    const std::string path = (dir / "scan.json").string();
    ASSERT_TRUE(replaceFile(path, std::string(100, 'x')).has_value());
    // The limit is inclusive: a 100-byte file reads with a limit of 100 and is refused with 99.
    EXPECT_EQ(readFileAtMost(path, 100).value_or(""), std::string(100, 'x'));
    const auto tooLarge = readFileAtMost(path, 99);
    ASSERT_FALSE(tooLarge.has_value());
    EXPECT_EQ(tooLarge.error().message(), path + " is larger than 99 bytes");
    const auto missing = readFileAtMost((dir / "absent").string(), 10);
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().message(), ::testing::StartsWith("open " + (dir / "absent").string() + ": "));
}

TEST(CommandLineArguments, AreThoseTheProgramWasStartedWith) {
    // The test program's own arguments, as GoogleTest read them from argv, all ASCII under ctest.
    const std::vector<std::string> argv = ::testing::internal::GetArgvs();
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    // The result leaves out argv[0] and keeps the remaining arguments in order.
    EXPECT_EQ(commandLineArguments(static_cast<int>(pointers.size()), pointers.data()),
              std::vector<std::string>(argv.begin() + 1, argv.end()));
}

bool waitFor(const std::atomic<int>& calls, int wanted) {
    // Polls every 10 ms, up to 500 times (about 5 s), until calls reaches wanted.
    for (int i = 0; i < 500 && calls < wanted; ++i) std::this_thread::sleep_for(10ms);
    return calls >= wanted;
}

TEST(InterruptHandler, CtrlCRunsTheCallbackEveryTimeWhenAskedTo) {
    if (!test::canPressCtrlC()) GTEST_SKIP() << "no Ctrl-C can reach this process here";
    std::atomic<int> calls{0};
    // CallAgain keeps the callback for later presses, so two presses give two calls and a count of
    // 2.
    InterruptHandler handler([&] { ++calls; }, InterruptHandler::AfterFirst::CallAgain);
    test::pressCtrlC();
    ASSERT_TRUE(waitFor(calls, 1));
    test::pressCtrlC();
    ASSERT_TRUE(waitFor(calls, 2));
    EXPECT_EQ(handler.count(), 2);
    EXPECT_TRUE(handler.interrupted());
}

}  // namespace
}  // namespace kolvia::cli
