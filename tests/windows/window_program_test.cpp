// kolvia-finder.exe as Windows starts it, with stand-ins for the browsers (Edge cannot run here): Edge found
// through its App Paths entry and started as an app window with the program's own profile; the default browser
// through the http handler when there is no Edge; the reason in a message box, or on standard error when that
// leads somewhere, when neither can be started; --serve until the close request that taskkill sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/wide_text_windows.h"
#include "tests/support/regex_matcher.h"
#include "tests/support/temp_dir.h"

namespace kolvia {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// ctest gives Unix paths; Wine shows the Unix root as drive Z:.
const std::string program = std::string("Z:") + KOLVIA_FINDER_EXE;
const std::string standIn = std::string("Z:") + KOLVIA_STAND_IN_EXE;

struct RegistryKey {
    HKEY root;
    const wchar_t* path;
};
// Edge's entry for the user; Edge installed for all users would be under HKLM.
const RegistryKey edgeKey{HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe"};
// Wine reads the handlers of URLs from HKLM's classes only (Windows merges the user's over them).
const RegistryKey httpKey{HKEY_LOCAL_MACHINE, L"Software\\Classes\\http\\shell\\open\\command"};

// Sets the default value of a key (nullopt: removes the key) and puts back what was there.
class RegistryDefault {
public:
    RegistryDefault(RegistryKey key, const std::optional<std::string>& value) : key_(key) {
        wchar_t old[2048];
        DWORD size = sizeof old;
        if (::RegGetValueW(key_.root, key_.path, nullptr, RRF_RT_REG_SZ, nullptr, old, &size) == ERROR_SUCCESS)
            saved_ = old;
        set(value ? std::optional<std::wstring>(toWide(*value)) : std::nullopt);
    }
    ~RegistryDefault() { set(saved_); }
    RegistryDefault(const RegistryDefault&) = delete;
    RegistryDefault& operator=(const RegistryDefault&) = delete;

private:
    void set(const std::optional<std::wstring>& value) {
        if (!value) {
            ::RegDeleteKeyW(key_.root, key_.path);
            return;
        }
        const LSTATUS status = ::RegSetKeyValueW(key_.root, key_.path, nullptr, REG_SZ, value->c_str(),
                                                 static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t)));
        EXPECT_EQ(status, ERROR_SUCCESS) << "setting " << fromWide(key_.path);
    }

    RegistryKey key_;
    std::optional<std::wstring> saved_;
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// How the program's standard output and error are given to it.
enum class Streams {
    ToFiles,  // redirected, as a script does
    None,     // none at all, as when it is started from the desktop
};

// kolvia-finder.exe running with its own LocalAppData (a folder with a space in its name) and the stand-in's
// record file.
class Program {
public:
    Program(const test::TempDir& dir, const std::vector<std::string>& args, Streams streams) : dir_(dir) {
        std::wstring line = L"\"" + toWide(program) + L"\"";
        for (const auto& arg : args) line += L" " + toWide(arg);
        // The stand-in and the program read these; the rest of the environment is this test's.
        std::wstring environment;
        for (const wchar_t* entry = ::GetEnvironmentStringsW(); *entry != L'\0'; entry += ::wcslen(entry) + 1) {
            const std::wstring text = entry;
            if (!text.starts_with(L"LOCALAPPDATA=") && !text.starts_with(L"KOLVIA_")) environment += text + L'\0';
        }
        environment += L"LOCALAPPDATA=" + localAppData().wstring() + L'\0';
        environment += L"KOLVIA_STAND_IN_RECORD=" + (dir.path() / "record.txt").wstring() + L'\0';
        environment += L'\0';

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        const bool toFiles = streams == Streams::ToFiles;
        if (toFiles) {
            out_ = inheritableFile(dir.path() / "stdout.txt");
            err_ = inheritableFile(dir.path() / "stderr.txt");
        }
        // Without this, the program would get this test's own streams, as a program started from a console does.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = out_;
        startup.hStdError = err_;
        PROCESS_INFORMATION process{};
        started_ = Clock::now();
        const BOOL ok = ::CreateProcessW(toWide(program).c_str(), line.data(), nullptr, nullptr, toFiles ? TRUE : FALSE,
                                         CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &process);
        EXPECT_TRUE(ok) << "CreateProcess " << program << ": " << ::GetLastError();
        if (ok) {
            ::CloseHandle(process.hThread);
            process_ = process.hProcess;
            id_ = process.dwProcessId;
        }
    }
    ~Program() {
        if (process_ != nullptr) {
            if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) ::TerminateProcess(process_, 99);
            ::CloseHandle(process_);
        }
        if (out_ != nullptr) ::CloseHandle(out_);
        if (err_ != nullptr) ::CloseHandle(err_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    std::filesystem::path localAppData() const { return dir_.path() / "Local App Data"; }
    DWORD id() const { return id_; }

    // The exit status, or nullopt while it still runs after limit.
    std::optional<DWORD> waitForExit(std::chrono::milliseconds limit) {
        if (process_ == nullptr || ::WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
            return std::nullopt;
        DWORD status = 0;
        ::GetExitCodeProcess(process_, &status);
        ended_ = Clock::now();
        return status;
    }
    Clock::duration ranFor() const { return ended_ - started_; }

    std::string output() const { return readFile(dir_.path() / "stdout.txt"); }
    std::string errors() const { return readFile(dir_.path() / "stderr.txt"); }
    std::vector<std::string> standInRecord() const { return lines(readFile(dir_.path() / "record.txt")); }

private:
    static HANDLE inheritableFile(const std::filesystem::path& path) {
        SECURITY_ATTRIBUTES inherit{
            .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
        return ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    const test::TempDir& dir_;
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
    HANDLE out_ = nullptr;
    HANDLE err_ = nullptr;
    Clock::time_point started_;
    Clock::time_point ended_;
};

const std::string startAddress = R"(http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{64})";
// The http handler's command when it names a stand-in.
std::string openCommand(const std::string& exe) {
    return "\"" + exe + "\" \"%1\"";
}

TEST(WindowProgram, StartsEdgeAsAnAppWindowAndEndsWithIt) {
    test::TempDir dir;
    RegistryDefault edge(edgeKey, standIn);
    Program app(dir, {}, Streams::ToFiles);
    const auto status = app.waitForExit(20s);
    ASSERT_TRUE(status) << "still running 20 s after its browser ended";
    EXPECT_EQ(*status, 0U) << app.errors();
    // With its browser gone it ends at once, not after the 10 s a reload may take.
    EXPECT_LT(app.ranFor(), 9s);
    const auto record = app.standInRecord();
    ASSERT_EQ(record.size(), 7U) << ::testing::PrintToString(record);
    EXPECT_THAT(record[1], test::MatchesRegex("--app=" + startAddress));
    // One argument, space and all.
    EXPECT_EQ(record[2], "--user-data-dir=" + fromWide((app.localAppData() / "Kolvia Finder" / "browser").wstring()));
    EXPECT_THAT(std::vector(record.begin() + 3, record.end()),
                ElementsAre("--window-size=640,720", "--no-first-run", "--no-default-browser-check", "page: ready"));
    EXPECT_THAT(app.errors(), IsEmpty());
}

TEST(WindowProgram, WithoutEdgeOpensTheDefaultBrowserAndEndsWhenThePageHasGone) {
    test::TempDir dir;
    RegistryDefault edge(edgeKey, std::nullopt);
    RegistryDefault http(httpKey, openCommand(standIn));
    Program app(dir, {}, Streams::ToFiles);
    const auto status = app.waitForExit(30s);
    ASSERT_TRUE(status) << "still running 30 s after the page left";
    EXPECT_EQ(*status, 0U) << app.errors();
    // The page held its stream for 1 s; a reload gets 10 s to come back.
    EXPECT_GE(app.ranFor(), 10s);
    EXPECT_THAT(app.standInRecord(), ElementsAre(::testing::_, test::MatchesRegex(startAddress), "page: ready"));
    EXPECT_THAT(app.errors(), IsEmpty());
}

const std::string missingEdge = R"(C:\no such folder\msedge.exe)";
const std::string missingOpener = R"(C:\no such folder\opener.exe)";

TEST(WindowProgram, WhenNoBrowserCanBeStartedTheReasonGoesToStandardError) {
    test::TempDir dir;
    RegistryDefault edge(edgeKey, missingEdge);
    RegistryDefault http(httpKey, openCommand(missingOpener));
    Program app(dir, {}, Streams::ToFiles);
    const auto status = app.waitForExit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1U);
    const auto logged = lines(app.errors());
    ASSERT_EQ(logged.size(), 1U) << app.errors();
    EXPECT_THAT(logged[0],
                test::MatchesRegex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d starting ".*msedge\.exe": CreateProcess: .+)"
                                   R"(, and the system's opener failed: starting the default browser: .+)"));
}

// The windows of process id, of the given class.
std::vector<HWND> windowsOf(DWORD id, const wchar_t* type) {
    struct Search {
        DWORD id;
        const wchar_t* type;
        std::vector<HWND> found;
    } search{id, type, {}};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            wchar_t name[64] = {};
            ::GetClassNameW(window, name, 64);
            if (owner == s.id && std::wstring_view(name) == s.type) s.found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Every text the dialog shows: its title and its controls' texts.
std::string textsOf(HWND dialog) {
    std::wstring texts;
    wchar_t title[256] = {};
    ::GetWindowTextW(dialog, title, 256);
    texts = title;
    ::EnumChildWindows(
        dialog,
        [](HWND control, LPARAM data) -> BOOL {
            wchar_t text[2048] = {};
            ::GetWindowTextW(control, text, 2048);
            *reinterpret_cast<std::wstring*>(data) += L"\n" + std::wstring(text);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&texts));
    return fromWide(texts);
}

TEST(WindowProgram, WhenNoBrowserCanBeStartedFromTheDesktopAMessageBoxSaysWhy) {
    test::TempDir dir;
    RegistryDefault edge(edgeKey, missingEdge);
    RegistryDefault http(httpKey, openCommand(missingOpener));
    Program app(dir, {}, Streams::None);
    std::vector<HWND> boxes;
    for (int i = 0; i < 200 && boxes.empty(); ++i) {
        if (app.waitForExit(100ms)) break;
        boxes = windowsOf(app.id(), L"#32770");
    }
    ASSERT_EQ(boxes.size(), 1U) << "no message box";
    // The box is found as soon as it exists; its texts come a moment later.
    std::string texts = textsOf(boxes[0]);
    for (int i = 0; i < 50 && texts.find("msedge.exe") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        texts = textsOf(boxes[0]);
    }
    EXPECT_THAT(texts, HasSubstr("Kolvia Finder"));
    EXPECT_THAT(texts, HasSubstr("msedge.exe"));
    EXPECT_THAT(texts, HasSubstr("and the system's opener failed: starting the default browser: "));
    // The program waits for the user to read it.
    EXPECT_FALSE(app.waitForExit(500ms));
    ::PostMessageW(boxes[0], WM_COMMAND, IDOK, 0);
    const auto status = app.waitForExit(10s);
    ASSERT_TRUE(status) << "still running after OK";
    EXPECT_EQ(*status, 1U);
}

TEST(WindowProgram, ServesUntilAskedToClose) {
    test::TempDir dir;
    Program app(dir, {"--serve"}, Streams::ToFiles);
    std::string printed;
    for (int i = 0; i < 100 && printed.find("token=") == std::string::npos; ++i) {
        ASSERT_FALSE(app.waitForExit(100ms)) << app.errors();
        printed = app.output();
    }
    EXPECT_THAT(printed, test::MatchesRegex("Kolvia Finder serves its window at\n  " + startAddress +
                                            "\nOpen it in a browser .*Ctrl-C ends it.\n"));
    // No page comes, and the program does not care: only a stop request ends it.
    EXPECT_FALSE(app.waitForExit(1s));

    // What taskkill without /F sends to a program: a close request to each of its top-level windows.
    std::wstring taskkill = L"taskkill.exe /PID " + std::to_wstring(app.id());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION killer{};
    ASSERT_TRUE(::CreateProcessW(nullptr, taskkill.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &startup, &killer));
    ::WaitForSingleObject(killer.hProcess, 10'000);
    ::CloseHandle(killer.hThread);
    ::CloseHandle(killer.hProcess);
    const auto status = app.waitForExit(10s);
    ASSERT_TRUE(status) << "still running after taskkill";
    EXPECT_EQ(*status, 0U) << app.errors();
    EXPECT_THAT(app.errors(), IsEmpty());
}

struct UsageCase {
    std::vector<std::string> args;
    DWORD status;
    bool onStandardError;
    std::string holds;
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, GoesWhereTheUserSeesIt) {
    test::TempDir dir;
    Program app(dir, GetParam().args, Streams::ToFiles);
    const auto status = app.waitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, GetParam().status);
    const std::string shown = GetParam().onStandardError ? app.errors() : app.output();
    EXPECT_THAT(shown, HasSubstr(GetParam().holds));
    EXPECT_THAT(shown, HasSubstr(GetParam().onStandardError ? "Run 'kolvia-finder --help' for usage.\n"
                                                            : "Usage: kolvia-finder [--serve [PORT]]\n"));
}

INSTANTIATE_TEST_SUITE_P(Table, Usage,
                         ::testing::Values(UsageCase{{"--help"}, 0, false, "Microsoft Edge in app mode"},
                                           UsageCase{{"--window"}, 2, true, R"(unknown option "--window")"},
                                           UsageCase{{"--serve", "0"}, 2, true, "--serve takes a port"}));

}  // namespace
}  // namespace kolvia
