/*
 * Formats an errno value with std::generic_category's message after the given context.
 */
#include "core/system_error.h"

#include <system_error>

namespace kolvia {

Error systemError(std::string_view context, int err) {
    return Error(fmt::format("{}: {}", context, std::generic_category().message(err)));
}

}  // namespace kolvia
