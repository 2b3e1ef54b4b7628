// Where the application keeps its release cache on Linux: the XDG rules, read from the environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/app.h"

namespace kolvia::app {
namespace {

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
public:
    void set(const char* name, std::optional<std::string> value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ReleaseCacheDir, FollowsTheUserCacheConventionAndFallsBackToTheTemporaryDirectory) {
    const auto temp = std::filesystem::temp_directory_path();
    struct Case {
        std::optional<std::string> xdg, home;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"/x/cache", "/home/u", "/x/cache/Kolvia Finder/releases"},
        {"", "/home/u", "/home/u/.cache/Kolvia Finder/releases"},
        {std::nullopt, "/home/u", "/home/u/.cache/Kolvia Finder/releases"},
        {std::nullopt, std::nullopt, temp / "Kolvia Finder" / "releases"},
        {"", "", temp / "Kolvia Finder" / "releases"},
        // Relative paths are ignored, as the XDG rules say and as the window does for its own data.
        {"relative/cache", "/home/u", "/home/u/.cache/Kolvia Finder/releases"},
        {"relative/cache", "home/u", temp / "Kolvia Finder" / "releases"},
    };
    for (const Case& c : cases) {
        ScopedEnv env;
        env.set("XDG_CACHE_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(releaseCacheDir(), c.expected.string());
    }
}

TEST(NewApp, CreatesNoDirectory) {
    const auto root = std::filesystem::temp_directory_path() / ("kolvia-app-test-" + std::to_string(::getpid()));
    ScopedEnv env;
    env.set("XDG_CACHE_HOME", root.string());
    const auto app = NewApp();
    EXPECT_EQ(app->releaseDir(), (root / "Kolvia Finder" / "releases").string());
    EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace kolvia::app
