#pragma once
// The per-user base directories of the XDG Base Directory rules, read from the environment, so that the window's
// own data and the release cache follow the same rules.

#include <filesystem>

namespace kolvia {

// The directory that the variable names (XDG_CACHE_HOME, XDG_DATA_HOME), else $HOME/underHome, else the temporary
// directory. Only an absolute path counts: the rules say to ignore a relative one, which would otherwise point
// somewhere new from every working directory.
std::filesystem::path xdgBaseDir(const char* variable, const char* underHome);

}  // namespace kolvia
