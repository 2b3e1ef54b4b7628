#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "core/console.h"
#include "core/wide_text_windows.h"

namespace kolvia {
namespace {

HANDLE handleOf(StandardStream stream) {
    switch (stream) {
        case StandardStream::Input:
            return ::GetStdHandle(STD_INPUT_HANDLE);
        case StandardStream::Output:
            return ::GetStdHandle(STD_OUTPUT_HANDLE);
        case StandardStream::Error:
            break;
    }
    return ::GetStdHandle(STD_ERROR_HANDLE);
}

bool enableVirtualTerminal(HANDLE console) {
    DWORD mode = 0;
    if (!::GetConsoleMode(console, &mode)) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    return ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

// A console answers GetConsoleMode; files, pipes and the NUL device do not (_isatty calls NUL a terminal).
bool isTerminal(StandardStream stream) {
    DWORD mode = 0;
    return ::GetConsoleMode(handleOf(stream), &mode) != 0;
}

void writeStandardError(std::string_view text) {
    const HANDLE handle = handleOf(StandardStream::Error);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    if (isTerminal(StandardStream::Error)) {
        const std::wstring wide = toWide(text);
        DWORD written = 0;
        ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        if (!::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0)
            return;  // nowhere else to report a broken standard error
        text.remove_prefix(written);
    }
}

bool prepareConsole() {
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
    // The C runtime would otherwise write "\r\n" for every "\n" into files and pipes: --json and --csv output
    // is to be the same bytes as on Linux.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    if (!isTerminal(StandardStream::Error)) return false;
    return enableVirtualTerminal(handleOf(StandardStream::Error));
}

std::tm localTime(std::time_t now) {
    std::tm local{};
    ::localtime_s(&local, &now);
    return local;
}

}  // namespace kolvia
