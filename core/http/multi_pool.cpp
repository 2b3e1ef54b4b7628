#include "core/http/multi_pool.h"

#include <algorithm>

namespace kolvia::http::detail {
namespace {

// Connections each handle keeps open for reuse. A handle serves one thread's run of requests at a time, and such
// a run rarely alternates between more than two servers (a release server and a device, say).
constexpr long kConnectionsPerHandle = 2;
// Handles kept while not in use: above the number of threads that send at once, handles given back are closed
// along with their connections, so that a burst of threads leaves no lasting pile of open sockets.
constexpr std::size_t kMaxIdleHandles = 32;

}  // namespace

MultiPool::Lease::~Lease() {
    if (pool_ != nullptr && !discarded_ && entry_.multi) pool_->giveBack(std::move(entry_), origin_);
}

Result<MultiPool::Lease> MultiPool::take(const std::string& origin) {
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            auto holds = [&](const Lease::Entry& entry) {
                return std::find(entry.origins.begin(), entry.origins.end(), origin) != entry.origins.end();
            };
            auto match = std::find_if(idle_.rbegin(), idle_.rend(), holds);
            auto chosen = match != idle_.rend() ? std::prev(match.base()) : std::prev(idle_.end());
            Lease::Entry entry = std::move(*chosen);
            idle_.erase(chosen);
            return Lease(*this, std::move(entry), origin);
        }
    }
    auto multi = TRY(curl::newMulti());
    if (const CURLMcode code = curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kConnectionsPerHandle);
        code != CURLM_OK) {
        return fail(curl::setupError("CURLMOPT_MAXCONNECTS", code));
    }
    return Lease(*this, Lease::Entry{std::move(multi), {}}, origin);
}

void MultiPool::giveBack(Lease::Entry entry, const std::string& origin) {
    std::erase(entry.origins, origin);
    entry.origins.insert(entry.origins.begin(), origin);
    if (entry.origins.size() > static_cast<std::size_t>(kConnectionsPerHandle)) entry.origins.pop_back();

    std::lock_guard lock(mu_);
    if (idle_.size() >= kMaxIdleHandles) return;  // closed by entry's destructor, after the lock is released
    idle_.push_back(std::move(entry));
}

}  // namespace kolvia::http::detail
