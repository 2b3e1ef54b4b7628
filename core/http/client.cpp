#include "core/http/client.h"

#include <algorithm>
#include <mutex>

#include "core/http/curl_gate.h"
#include "core/http/multi_pool.h"
#include "core/http/status_text.h"
#include "core/http/transfer.h"

namespace kolvia::http {
namespace {

using detail::ClientConfig;
using detail::HopOutcome;
using detail::HopSequence;
using detail::MultiPool;
using detail::Transfer;

// Upper bound of one wait for network activity; a cancellation wakes the wait at once anyway.
constexpr int kPollIntervalMs = 1000;

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// Wakes a transfer's wait for network activity when its context ends. The context may call it from any thread,
// also while the transfer is tearing down, so the handle it touches is guarded; it is detached before the handle
// goes back to the pool.
class Waker {
public:
    explicit Waker(CURLM* multi) : multi_(multi) {}
    void wake() {
        std::lock_guard lock(mu_);
        woken_ = true;
        if (multi_ != nullptr) curl_multi_wakeup(multi_);
    }
    bool woken() {
        std::lock_guard lock(mu_);
        return woken_;
    }
    void detach() {
        std::lock_guard lock(mu_);
        multi_ = nullptr;
    }

private:
    std::mutex mu_;
    CURLM* multi_;
    bool woken_ = false;
};

// Adds an easy handle to a multi handle for the life of the object; libcurl wants it removed before either is
// freed, and removing it hands an idle connection to the multi handle's cache.
class Attachment {
public:
    Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
    ~Attachment() {
        if (attached_) curl_multi_remove_handle(multi_, easy_);
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    Status attach() {
        if (const CURLMcode code = curl_multi_add_handle(multi_, easy_); code != CURLM_OK) {
            return std::unexpected(curl::setupError("curl_multi_add_handle", code));
        }
        attached_ = true;
        return {};
    }

private:
    CURLM* multi_;
    CURL* easy_;
    bool attached_ = false;
};

// Runs a prepared transfer on a multi handle of the pool until it ends or the context does. The error is the
// context's, wrapped; a transfer's own failure comes back as its result code.
Result<CURLcode> perform(const Context& ctx, Transfer& transfer, MultiPool& pool, const std::string& operation) {
    auto lease = TRY_WRAP(pool.take(transfer.origin()), "{}", operation);
    CURLM* multi = lease.get();
    const auto failed = [&](std::string_view call, CURLMcode code) {
        lease.discard();
        return Error(fmt::format("{}: {}", operation, curl::setupError(call, code).message()));
    };
    auto waker = std::make_shared<Waker>(multi);
    // The waker outlives the subscription in case the context calls it while this function returns.
    DoneSubscription subscription = ctx.onDone([waker] { waker->wake(); });
    struct Detach {
        Waker& waker;
        ~Detach() { waker.detach(); }
    } detach{*waker};

    Attachment attachment(multi, transfer.easy());
    TRY_WRAP(attachment.attach(), "{}", operation);
    for (;;) {
        int running = 0;
        if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
            return fail(failed("curl_multi_perform", code));
        }
        if (running == 0) break;
        // The answer's JSON value has come whole while its body goes on: the exchange ends here, as a success.
        if (transfer.bodyComplete()) return CURLE_OK;
        if (waker->woken()) return fail(transfer.interrupted(ctx));
        if (const CURLMcode code = curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr); code != CURLM_OK) {
            return fail(failed("curl_multi_poll", code));
        }
    }
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) return message->data.result;
    }
    lease.discard();
    return fail("{}: transfer ended without a result", operation);
}

// One hop of a request, from setting its transfer up to what its end means.
Result<HopOutcome> runHop(const Context& ctx, const HopSequence& hops, const ResponseHandler& handler,
                          const ClientConfig& config, MultiPool& pool, std::optional<Clock::time_point> deadline) {
    const detail::Hop& hop = hops.current();
    Transfer transfer(hop, handler, config, hops.mayRedirect());
    TRY(transfer.prepare(ctx, deadline));
    const CURLcode result = TRY(perform(ctx, transfer, pool, hop.operation()));
    return transfer.finish(result);
}

}  // namespace

struct Client::Shared {
    ClientConfig config;
    MultiPool pool;
};

std::string ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFold(key, name)) return value;
    }
    return {};
}

std::string ResponseHead::statusText() const {
    return http::statusText(status, reason);
}

Client::Client(ClientOptions options) : options_(options), shared_(std::make_shared<Shared>()) {
    shared_->config = ClientConfig::fromEnvironment();
}

Client::~Client() = default;

Result<ResponseHead> Client::send(const Context& ctx, const Request& request, const ResponseHandler& handler) const {
    HopSequence hops = TRY(HopSequence::start(request, shared_->config));
    std::optional<Clock::time_point> deadline;
    if (options_.timeout.count() > 0) deadline = Clock::now() + options_.timeout;
    for (;;) {
        HopOutcome outcome = TRY(runHop(ctx, hops, handler, shared_->config, shared_->pool, deadline));
        if (outcome.redirectTo.empty()) return std::move(outcome.head);
        TRY(hops.follow(outcome));
    }
}

Result<Response> Client::fetch(const Context& ctx, const Request& request, std::size_t maxBody) const {
    detail::BodyCollector collector(request, maxBody);
    ResponseHead head = TRY(send(ctx, request, collector.handler()));
    return collector.take(std::move(head));
}

}  // namespace kolvia::http
