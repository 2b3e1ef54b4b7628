#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <objbase.h>
#include <shellapi.h>

#include <thread>

#include "browser/launch.h"
#include "core/quote.h"
#include "core/wide_text_windows.h"

namespace kolvia::browser {
namespace {

// Where Windows' own "run" looks up a program by its file name; Edge's installer registers msedge.exe there,
// for all users under HKLM, for one user under HKCU, which comes first.
constexpr const wchar_t* edgeAppPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

std::optional<std::wstring> registeredPath(HKEY root) {
    DWORD size = 0;
    // A REG_EXPAND_SZ value (%ProgramFiles%\...) comes expanded, as REG_SZ: RRF_RT_REG_EXPAND_SZ would ask for
    // it unexpanded, which the call refuses without RRF_NOEXPAND.
    constexpr DWORD flags = RRF_RT_REG_SZ;
    if (::RegGetValueW(root, edgeAppPath, nullptr, flags, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(root, edgeAppPath, nullptr, flags, nullptr, value.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    value.resize(::wcsnlen(value.c_str(), value.size()));
    // Some installers write the path in quotes.
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::nullopt;
    return value;
}

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it holds a space, a tab or a
// quote, with its quotes escaped and the backslashes before them (or before the closing quote) doubled.
void appendArgument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring commandLineOf(const std::string& program, const std::vector<std::string>& args) {
    std::wstring line;
    appendArgument(line, toWide(program));
    for (const auto& arg : args) appendArgument(line, toWide(arg));
    return line;
}

struct OwnedHandle {
    HANDLE handle;
    ~OwnedHandle() { ::CloseHandle(handle); }
};

}  // namespace

Result<std::string> findAppBrowser() {
    for (const HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        if (auto path = registeredPath(root)) return fromWide(*path);
    }
    return fail("Microsoft Edge is not installed (Windows names no msedge.exe among its App Paths)");
}

Status startBrowser(const std::string& browser, const std::vector<std::string>& args, std::function<void()> onExit) {
    const std::wstring program = toWide(browser);
    std::wstring line = commandLineOf(browser, args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No handles are passed on: the browser must not hold the program's sockets or console.
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process)) {
        return wrapf(lastWindowsError("CreateProcess"), "starting {}", quote(browser));
    }
    ::CloseHandle(process.hThread);
    std::thread([process = process.hProcess, onExit = std::move(onExit)] {
        const OwnedHandle owned{process};
        ::WaitForSingleObject(owned.handle, INFINITE);
        onExit();
    }).detach();
    return {};
}

Status openWithSystem(const std::string& url) {
    // The shell's handlers for a URL may be COM objects, which need COM on the calling thread.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring target = toWide(url);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No dialog of the shell's own on a failure: the caller says what failed. NOASYNC: the call is done when
    // this returns, on a thread that may end right after.
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    const bool opened = ::ShellExecuteExW(&info) != FALSE;
    const DWORD error = ::GetLastError();
    if (SUCCEEDED(com)) ::CoUninitialize();
    if (!opened) return wrapf(windowsError("ShellExecuteEx", error), "starting the default browser");
    return {};
}

}  // namespace kolvia::browser
