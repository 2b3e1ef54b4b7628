#include "core/system_error.h"

#include <cstring>

namespace kolvia {

Error systemError(std::string_view context, int err) {
    char text[256];
    // GNU strerror_r returns the message, which need not be in text.
    const char* message = ::strerror_r(err, text, sizeof text);
    return Error(fmt::format("{}: {}", context, message));
}

}  // namespace kolvia
