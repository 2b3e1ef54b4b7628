#include "tests/support/scoped_env.h"

#include <cstdlib>
#include <ranges>

namespace kolvia::test {
namespace {

void apply(const ScopedEnv::Change& change) {
    if (change.second)
        setenv(change.first.c_str(), change.second->c_str(), 1);
    else
        unsetenv(change.first.c_str());
}

}  // namespace

ScopedEnv::ScopedEnv(const std::vector<Change>& changes) {
    for (const auto& change : changes) {
        const char* old = std::getenv(change.first.c_str());
        saved_.emplace_back(change.first, old ? std::optional<std::string>(old) : std::nullopt);
        apply(change);
    }
}

ScopedEnv::~ScopedEnv() {
    // Backwards, so a variable named twice gets its first saved value back.
    for (const auto& change : std::views::reverse(saved_)) apply(change);
}

std::vector<ScopedEnv::Change> ScopedEnv::withoutHttpSettings() {
    std::vector<Change> changes;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                             "ALL_PROXY", "all_proxy", "CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        changes.emplace_back(name, std::nullopt);
    }
    return changes;
}

}  // namespace kolvia::test
