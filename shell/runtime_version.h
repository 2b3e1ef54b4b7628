#pragma once
#include <compare>

#include "core/error.h"

namespace kolvia::shell {

struct LibraryVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned micro = 0;
    auto operator<=>(const LibraryVersion&) const = default;
};

// The oldest WebKitGTK the shell works with: 2.40 is the first release of the GTK 4 API (webkitgtk-6.0) with
// network sessions and reply-capable script message handlers, both of which the bridge needs.
inline constexpr LibraryVersion minimumWebKit{2, 40, 0};

// Ok when found is at least minimumWebKit; else the error names both versions.
Status checkWebKitVersion(LibraryVersion found);

}  // namespace kolvia::shell
