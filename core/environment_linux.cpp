/*
 * Reads and changes the process environment through the C library, copying each name into a
 * std::string so that it is null-terminated.
 */
#include <cstdlib>

#include "core/environment.h"

namespace kolvia {

std::string environmentVariable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr ? value : "";
}

void setEnvironmentVariable(std::string_view name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(std::string(name).c_str(), value->c_str(), 1);
    else
        ::unsetenv(std::string(name).c_str());
}

}  // namespace kolvia
