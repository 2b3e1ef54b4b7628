/*
 * Texts for three Windows error codes, cut from the message that windowsError builds for them.
 */
#include <windows.h>

#include "core/wide_text_windows.h"
#include "tests/support/system_texts.h"

namespace kolvia::test {
namespace {

// What windowsError puts after "<context>: ".
std::string textOf(DWORD code) {
    // "x" plus ": " is 3 characters, so substr(3) leaves only the system's text.
    return windowsError("x", code).message().substr(3);
}

}  // namespace

std::string missingFileText() {
    return textOf(ERROR_FILE_NOT_FOUND);
}

std::string missingFolderText() {
    return textOf(ERROR_PATH_NOT_FOUND);
}

std::string notAFolderText() {
    return textOf(ERROR_DIRECTORY);
}

}  // namespace kolvia::test
