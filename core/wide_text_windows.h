#pragma once
// The one pair of conversions between the program's UTF-8 and the UTF-16 of Windows' wide-character calls, and
// the text of Windows' own error codes. Only *_windows.cpp files include this.

#include <string>
#include <string_view>

#include "core/error.h"

namespace kolvia {

// Invalid UTF-8 becomes U+FFFD, as the system's converter does it.
std::wstring toWide(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string fromWide(std::wstring_view text);

// "<context>: <the system's text for code>" for a Win32 error code (GetLastError, WSAGetLastError).
Error windowsError(std::string_view context, unsigned long code);
// The same for GetLastError() of the failed call just made.
Error lastWindowsError(std::string_view context);

}  // namespace kolvia
