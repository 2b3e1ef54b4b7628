#pragma once
#include <string>

namespace kolvia::bridge {

// Where the web view keeps its data (the page's local storage, so the theme outlives the program) and its cache.
struct WebDirs {
    std::string data;   // $XDG_DATA_HOME/kolvia-finder, else $HOME/.local/share/kolvia-finder
    std::string cache;  // $XDG_CACHE_HOME/kolvia-finder, else $HOME/.cache/kolvia-finder
};

// Only computed from the environment (relative XDG values are ignored, as the XDG rules say); WebKit creates
// the directories when it first writes. With no usable home either, the temporary directory stands in.
WebDirs webDirs();

}  // namespace kolvia::bridge
