#pragma once
// Files the command line writes for the user: replaced whole or not at all, so that an interrupted run, a full
// disk or a crash never leaves half a file where the last good one was.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kolvia::cli {

// Writes contents to a new file in path's directory, flushes it to the disk and renames it over path. The file
// gets the permissions of a file the user creates (0666 less the umask), or those of the file it replaces. On
// failure path is untouched and the new file removed.
Status replaceFile(const std::string& path, std::string_view contents);

// The whole file, or an error when it holds more than maxBytes (also for endless files such as /dev/zero).
Result<std::string> readFileAtMost(const std::string& path, std::size_t maxBytes);

}  // namespace kolvia::cli
