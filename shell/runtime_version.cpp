/*
 * Compares the running WebKitGTK's version with minimumWebKit, field by field, and builds an error
 * naming both versions when it is older.
 */
#include "shell/runtime_version.h"

namespace kolvia::shell {

Status checkWebKitVersion(LibraryVersion found) {
    if (found >= minimumWebKit) return {};
    return fail("WebKitGTK {}.{}.{} is too old: Kolvia Finder needs WebKitGTK {}.{}.{} or newer", found.major,
                found.minor, found.micro, minimumWebKit.major, minimumWebKit.minor, minimumWebKit.micro);
}

}  // namespace kolvia::shell
