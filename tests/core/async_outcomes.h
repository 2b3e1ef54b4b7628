#pragma once
// What the asynchronous client's tests record of their fetches.
#include <re2/re2.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/http/async_client.h"

namespace kolvia::http::testing {

using namespace std::chrono_literals;

// The outcomes of many fetches, each recorded once, with the thread its done call ran on.
class Outcomes {
public:
    AsyncClient::Done add() {
        std::size_t index = 0;
        {
            std::lock_guard lock(mu_);
            index = results_.size();
            results_.emplace_back(std::nullopt);
            threads_.emplace_back();
        }
        return [this, index](Result<Response> result) {
            std::lock_guard lock(mu_);
            if (results_[index]) ++repeated_;
            results_[index] = std::move(result);
            threads_[index] = std::this_thread::get_id();
            ++finished_;
            cv_.notify_all();
        };
    }
    // True when all outcomes came within d.
    bool waitAll(std::chrono::milliseconds d) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, d, [&] { return finished_ >= results_.size(); });
    }
    std::vector<Result<Response>> results() const {
        std::lock_guard lock(mu_);
        std::vector<Result<Response>> all;
        for (const auto& r : results_) all.push_back(r.value_or(fail("no outcome")));
        return all;
    }
    std::set<std::thread::id> threads() const {
        std::lock_guard lock(mu_);
        return {threads_.begin(), threads_.end()};
    }
    int repeated() const {
        std::lock_guard lock(mu_);
        return repeated_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::optional<Result<Response>>> results_;
    std::vector<std::thread::id> threads_;
    std::size_t finished_ = 0;
    int repeated_ = 0;
};

// Waits for one fetch of client.
inline Result<Response> fetchOne(AsyncClient& client, const Context& ctx, Request request,
                                 std::size_t maxBody = std::size_t{64} << 20) {
    Outcomes outcomes;
    client.fetch(ctx, std::move(request), outcomes.add(), maxBody);
    if (!outcomes.waitAll(30s)) return fail("no answer within 30 s");
    return outcomes.results().front();
}

// What a result says, with the elapsed milliseconds in time-out messages blotted out.
inline std::string describe(const Result<Response>& result) {
    if (result) return fmt::format("{} {}", result->head.statusText(), result->body);
    const Error& err = result.error();
    const char* kind = is(err, ErrorCode::Cancelled)          ? "cancelled"
                       : is(err, ErrorCode::DeadlineExceeded) ? "deadline"
                                                              : "failed";
    std::string message = err.message();
    RE2::GlobalReplace(&message, R"(after \d+ milli)", "after N milli");
    return fmt::format("{}: {}", kind, message);
}

// A request body that declares 10 bytes and delivers 1.
inline StreamedBody shortBody() {
    auto calls = std::make_shared<int>(0);
    return StreamedBody{.length = 10, .read = [calls](std::span<char> buffer) -> Result<std::size_t> {
                            if ((*calls)++ > 0) return 0;
                            buffer[0] = 'x';
                            return 1;
                        }};
}

}  // namespace kolvia::http::testing
