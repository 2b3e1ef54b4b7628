#include <cstdlib>

#include "core/environment.h"
#include "core/wide_text_windows.h"

namespace kolvia {

// The C runtime's wide copy of the environment: _wputenv_s keeps it and the system's block in step, and it
// holds every value in full, where the narrow one holds them in the ANSI code page.
std::string environmentVariable(std::string_view name) {
    const wchar_t* value = ::_wgetenv(toWide(name).c_str());
    return value != nullptr ? fromWide(value) : "";
}

void setEnvironmentVariable(std::string_view name, const std::optional<std::string>& value) {
    // An empty value removes the variable.
    ::_wputenv_s(toWide(name).c_str(), value ? toWide(*value).c_str() : L"");
}

}  // namespace kolvia
