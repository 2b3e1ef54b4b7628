#include "tests/support/scoped_env.h"

#include <ranges>

#include "core/environment.h"

namespace kolvia::test {
namespace {

void apply(const ScopedEnv::Change& change) {
    setEnvironmentVariable(change.first, change.second);
}

}  // namespace

ScopedEnv::ScopedEnv(const std::vector<Change>& changes) {
    for (const auto& change : changes) {
        // An empty variable comes back unset; no client here tells the two apart.
        std::string old = environmentVariable(change.first);
        saved_.emplace_back(change.first, old.empty() ? std::nullopt : std::optional<std::string>(std::move(old)));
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
