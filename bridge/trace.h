#pragma once
// Diagnostic log lines of the shell, written only when KOLVIA_SHELL_TRACE=1 is set: which calls the page made and
// how they were answered, and when the page finished loading. They change nothing else, so tests and bug reports
// can watch a real run of the shipped program.

#include <utility>

#include "core/log.h"

namespace kolvia::bridge {

bool tracing();

template <typename... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
    if (tracing()) logf(format, std::forward<Args>(args)...);
}

}  // namespace kolvia::bridge
