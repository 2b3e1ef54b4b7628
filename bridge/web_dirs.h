#pragma once
#include <string>

namespace kolvia::bridge {

// Where the web view keeps its data (the page's local storage, so the theme outlives the program) and its cache;
// the browser window's profile and the port of the last run live in data too. UTF-8.
struct WebDirs {
    std::string data;   // $XDG_DATA_HOME/kolvia-finder, else $HOME/.local/share/kolvia-finder;
                        // on Windows LocalAppData\Kolvia Finder
    std::string cache;  // $XDG_CACHE_HOME/kolvia-finder, else $HOME/.cache/kolvia-finder;
                        // on Windows LocalAppData\Kolvia Finder\cache
};

// Only computed from the environment (relative XDG values are ignored, as the XDG rules say); WebKit creates
// the directories when it first writes. With no usable home either, the temporary directory stands in.
WebDirs webDirs();

}  // namespace kolvia::bridge
