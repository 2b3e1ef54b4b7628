#pragma once
// The operating system's own wording of common file-system failures, as the program's errors quote it.

#include <string>

namespace kolvia::test {

// "No such file or directory" on Linux; Windows' text for a missing file.
std::string missingFileText();
// "No such file or directory" on Linux; Windows' text for a path whose folder is missing.
std::string missingFolderText();
// "Not a directory" on Linux; Windows' text for a name that is no folder.
std::string notAFolderText();

}  // namespace kolvia::test
