#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kolvia::test {

// Sets (a value) or removes (nullopt) environment variables for the life of the object, then restores them.
// The environment is process-wide: use it only while no other thread reads it.
class ScopedEnv {
public:
    using Change = std::pair<std::string, std::optional<std::string>>;
    explicit ScopedEnv(const std::vector<Change>& changes);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Removes every proxy and CA bundle variable an HTTP client reads, so a test starts from a known state.
    static std::vector<Change> withoutHttpSettings();

private:
    std::vector<Change> saved_;
};

}  // namespace kolvia::test
