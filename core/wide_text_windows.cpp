/*
 * Converts between UTF-8 and UTF-16 with Windows' converter calls, each run twice, first to size
 * the output and then to fill it. It also turns Win32 error codes into the system's English
 * message text, prefixed with a context.
 */
#include "core/wide_text_windows.h"

#include <windows.h>

#include <climits>

namespace kolvia {

std::wstring toWide(std::string_view text) {
    // The converters take int lengths, so input longer than INT_MAX yields an empty string, as
    // empty input does.
    if (text.empty() || text.size() > INT_MAX) return {};
    const int size = static_cast<int>(text.size());
    // A null output buffer makes the call return only the number of wide characters needed.
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string fromWide(std::wstring_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    const int size = static_cast<int>(text.size());
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

Error windowsError(std::string_view context, unsigned long code) {
    wchar_t* buffer = nullptr;
    // ALLOCATE_BUFFER makes the system allocate the text and store its address in buffer, hence
    // the pointer-to-pointer cast and the LocalFree below.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text = fromWide(std::wstring_view(buffer, length));
        // The system's texts end with a full stop and a line break; a message goes on after them.
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
    }
    if (buffer != nullptr) ::LocalFree(buffer);
    // With no usable system text, the decimal code is shown instead.
    if (text.empty()) text = fmt::format("error {}", code);
    return Error(fmt::format("{}: {}", context, text));
}

Error lastWindowsError(std::string_view context) {
    return windowsError(context, ::GetLastError());
}

}  // namespace kolvia
