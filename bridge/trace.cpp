/*
 * Decides once, at the first call, whether tracing is on; later changes to the environment are
 * ignored.
 */
#include "bridge/trace.h"

#include <cstdlib>
#include <string_view>

namespace kolvia::bridge {

bool tracing() {
    static const bool on = [] {
        const char* value = std::getenv("KOLVIA_SHELL_TRACE");
        return value != nullptr && std::string_view(value) == "1";
    }();
    return on;
}

}  // namespace kolvia::bridge
