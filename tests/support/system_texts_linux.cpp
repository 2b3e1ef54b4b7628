/*
 * Texts for ENOENT and ENOTDIR in the standard library's generic wording, as the program's errors
 * quote them.
 */
#include <cerrno>
#include <system_error>

#include "tests/support/system_texts.h"

namespace kolvia::test {

std::string missingFileText() {
    // A missing file and a missing folder are both ENOENT on Linux.
    return std::generic_category().message(ENOENT);
}

std::string missingFolderText() {
    return std::generic_category().message(ENOENT);
}

std::string notAFolderText() {
    return std::generic_category().message(ENOTDIR);
}

}  // namespace kolvia::test
