/*
 * Checks two start-up helpers: checkWebKitVersion, which accepts or refuses a found library
 * version against a minimum, and webDirs, which derives the web view's data and cache directories
 * from the environment. The version table brackets the minimum, and one extra test pins the
 * refusal message naming both versions. ScopedEnv sets or unsets each variable for a single case
 * and restores it afterwards, so the directory cases do not leak into each other or into later
 * tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "bridge/web_dirs.h"
#include "shell/runtime_version.h"

namespace kolvia::shell {
using namespace kolvia::bridge;
namespace {

// The version the check is given and whether it must pass.
struct VersionCase {
    LibraryVersion found;
    bool accepted;
};

class WebKitVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(WebKitVersionTest, NeedsAtLeastTheMinimum) {
    const auto& c = GetParam();
    // has_value() is true when the version is accepted. On a mismatch the version is printed as
    // major.minor.micro.
    const Status result = checkWebKitVersion(c.found);
    EXPECT_EQ(result.has_value(), c.accepted) << c.found.major << "." << c.found.minor << "." << c.found.micro;
}

// The comparison goes by major, then minor, then micro. So 2.39.99 is refused despite its large
// micro, and 3.0.0 is accepted despite its smaller minor, while 2.40.0 itself passes.
INSTANTIATE_TEST_SUITE_P(Table, WebKitVersionTest,
                         ::testing::Values(VersionCase{{2, 40, 0}, true}, VersionCase{{2, 50, 6}, true},
                                           VersionCase{{3, 0, 0}, true}, VersionCase{{2, 39, 99}, false},
                                           VersionCase{{2, 38, 6}, false}, VersionCase{{1, 99, 0}, false}));

TEST(WebKitVersionTest, NamesBothVersions) {
    const Status result = checkWebKitVersion({2, 38, 6});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "WebKitGTK 2.38.6 is too old: Kolvia Finder needs WebKitGTK 2.40.0 or newer");
}

// Sets or unsets environment variables for one test and restores them afterwards.
class ScopedEnv {
public:
    // The old value is saved before the change. A nullopt value unsets the variable instead of
    // setting it to empty.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Puts back the saved value, or unsets the variable if it was unset before. Destructors run in
    // reverse order, so the three variables in a case are restored last-set first.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object, as the string literals passed
    // here do.
    const char* name_;
    std::optional<std::string> old_;
};

struct DirsCase {
    // nullopt means the variable is unset for the case.
    std::optional<std::string> xdgData, xdgCache, home;
    std::string data, cache;
};

class WebDirsTest : public ::testing::TestWithParam<DirsCase> {};

TEST_P(WebDirsTest, FollowTheXdgRules) {
    const auto& c = GetParam();
    ScopedEnv data("XDG_DATA_HOME", c.xdgData);
    ScopedEnv cache("XDG_CACHE_HOME", c.xdgCache);
    ScopedEnv home("HOME", c.home);
    const WebDirs dirs = webDirs();
    EXPECT_EQ(dirs.data, c.data);
    EXPECT_EQ(dirs.cache, c.cache);
}

// Traced: with XDG values set, the app directory is appended to them. Otherwise HOME/.local/share
// and HOME/.cache are used, and an empty or relative XDG value counts as unset.
INSTANTIATE_TEST_SUITE_P(
    Table, WebDirsTest,
    ::testing::Values(DirsCase{"/xdg/data", "/xdg/cache", "/home/u", "/xdg/data/kolvia-finder",
                               "/xdg/cache/kolvia-finder"},
                      DirsCase{std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/kolvia-finder",
                               "/home/u/.cache/kolvia-finder"},
                      // Empty and relative XDG values do not count.
                      DirsCase{"", "relative/cache", "/home/u", "/home/u/.local/share/kolvia-finder",
                               "/home/u/.cache/kolvia-finder"}));

}  // namespace
}  // namespace kolvia::shell
