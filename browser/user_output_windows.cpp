#include <windows.h>

#include <cstdlib>
#include <string>

#include "browser/user_output.h"
#include "core/log.h"
#include "core/wide_text_windows.h"

namespace kolvia::browser {
namespace {

DWORD handleId(UserStream stream) {
    return stream == UserStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
}

// A window program started from the desktop or a shortcut gets no standard streams; one started with its
// output redirected (a script, a pipe, a file) gets those.
bool leadsSomewhere(DWORD id) {
    const HANDLE handle = ::GetStdHandle(id);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    // A handle inherited without the object behind it (a console's, before attaching to the console) is none.
    ::SetLastError(NO_ERROR);
    return ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

// The streams that lead nowhere now lead to the console the process is attached to.
void useConsoleFor(DWORD id) {
    if (leadsSomewhere(id)) return;
    const HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE) ::SetStdHandle(id, console);
}

// The console of the program that started this one (a command prompt, PowerShell), if it has one.
bool attachParentConsole() {
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return false;
    useConsoleFor(STD_OUTPUT_HANDLE);
    useConsoleFor(STD_ERROR_HANDLE);
    return true;
}

// To a console in its own characters (UTF-16), to a file or pipe as the UTF-8 bytes they are.
void writeTo(DWORD id, std::string_view text) {
    const HANDLE handle = ::GetStdHandle(id);
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        const std::wstring wide = toWide(text);
        DWORD written = 0;
        ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        if (!::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0)
            return;
        text.remove_prefix(written);
    }
}

void messageBox(std::string_view text, UINT icon) {
    ::MessageBoxW(nullptr, toWide(text).c_str(), L"Kolvia Finder", MB_OK | icon | MB_SETFOREGROUND);
}

}  // namespace

void prepareServeConsole() {
    // Taking a console may point the standard streams at it; the ones redirected must stay where they lead.
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    const bool outputLeads = leadsSomewhere(STD_OUTPUT_HANDLE);
    const bool errorLeads = leadsSomewhere(STD_ERROR_HANDLE);
    // Started from a desktop shortcut there is no console to take: a console window of its own shows the address,
    // and closing it ends the program. Started with its output redirected and no console (a scheduled task, a
    // service wrapper), the address is in that output and no window pops up.
    if (!::AttachConsole(ATTACH_PARENT_PROCESS) && (outputLeads || !::AllocConsole())) return;
    if (outputLeads) ::SetStdHandle(STD_OUTPUT_HANDLE, output);
    if (errorLeads) ::SetStdHandle(STD_ERROR_HANDLE, error);
    useConsoleFor(STD_OUTPUT_HANDLE);
    useConsoleFor(STD_ERROR_HANDLE);
}

void printForUser(std::string_view text) {
    writeTo(STD_OUTPUT_HANDLE, text);
}

void tellUser(std::string_view text, UserStream stream) {
    const DWORD id = handleId(stream);
    if (leadsSomewhere(id) || attachParentConsole()) {
        writeTo(id, text);
    } else {
        messageBox(text, stream == UserStream::Error ? MB_ICONERROR : MB_ICONINFORMATION);
    }
}

void startFailed(std::string_view message) {
    const bool seen = leadsSomewhere(STD_ERROR_HANDLE);
    logLine(message);
    if (!seen) messageBox(logSafeText(message), MB_ICONERROR);
    std::exit(1);
}

}  // namespace kolvia::browser
