#include "core/http/async_client.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/http/curl_gate.h"
#include "core/http/poller.h"
#include "core/http/transfer.h"

namespace kolvia::http {
namespace {

using detail::ClientConfig;
using detail::HopSequence;
using detail::Transfer;

// Connections kept open for reuse beyond those of the running requests. libcurl counts the connections in use
// against its cache's limit too, so the limit follows the number of running requests: a request that ends can
// always leave its connection for the next request to the same server.
constexpr long kIdleConnections = 256;

Error closedError(const std::string& operation) {
    return Error("the HTTP client was closed", ErrorCode::Cancelled).wrap(operation);
}

}  // namespace

// One fetch, from the call to its done call.
struct AsyncClient::Job {
    Job(const Context& context, Request req, Done callback, std::size_t maxBody, std::optional<Clock::time_point> until)
        : ctx(context), request(std::move(req)), done(std::move(callback)), deadline(until), body(request, maxBody) {}

    std::string operation() const { return hops ? hops->current().operation() : detail::operationOf(request); }

    std::uint64_t id = 0;
    Context ctx;
    // The hops point into the request, and the collector's handler into the collector: a Job never moves.
    Request request;
    Done done;
    std::optional<Clock::time_point> deadline;
    detail::BodyCollector body;
    std::optional<HopSequence> hops;
    // The running hop's transfer; its easy handle is in the multi handle exactly while the job is running.
    std::unique_ptr<Transfer> transfer;
    DoneSubscription subscription;
};

// What callers and contexts hand to the client's thread. The only state that other threads touch.
struct AsyncClient::Inbox {
    std::mutex mu;
    std::condition_variable cv;  // only the loop that could not be set up waits on it
    std::vector<std::unique_ptr<Job>> submitted;
    std::vector<std::uint64_t> cancelled;
    std::uint64_t nextId = 1;
    bool closing = false;  // the client is being destroyed
    bool closed = false;   // the thread takes nothing more
    bool wakePending = false;
    // Set before the thread starts, then only read.
    std::unique_ptr<Poller> poller;

    // Wakes the thread unless a wake-up is already on its way; call with mu held, and notify() after unlocking.
    bool needsWake() { return !std::exchange(wakePending, true); }
    void notify() {
        if (poller) poller->wake();
        cv.notify_one();
    }

    void cancel(std::uint64_t id) {
        bool wake = false;
        {
            std::lock_guard lock(mu);
            if (closed) return;
            cancelled.push_back(id);
            wake = needsWake();
        }
        if (wake) notify();
    }

    struct Batch {
        std::vector<std::unique_ptr<Job>> submitted;
        std::vector<std::uint64_t> cancelled;
        bool closing = false;
    };
    Batch take() {
        std::lock_guard lock(mu);
        wakePending = false;
        return Batch{std::exchange(submitted, {}), std::exchange(cancelled, {}), closing};
    }
};

// The client's thread: every libcurl handle of the client lives here and nowhere else.
class AsyncClient::Loop {
public:
    Loop(Inbox& inbox, ClientConfig config, curl::MultiHandle multi)
        : inbox_(inbox), config_(std::move(config)), multi_(std::move(multi)), poller_(*inbox.poller) {}
    // libcurl may still call back while it closes its connections, and the callbacks use the members.
    ~Loop() { multi_.reset(); }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Sets the multi handle up; the first failure ends the client.
    Status setUp();
    // Runs requests until the client closes. A failure of the loop itself ends every request with it.
    Status run();
    // Ends every running request with error.
    void endAll(const Error& error);

private:
    void start(std::unique_ptr<Job> job);
    void startHop(Job& job);
    void cancel(std::uint64_t id);
    Status act(NativeSocket socket, int events);
    void collectFinished();
    void hopEnded(Job& job, CURLcode result);
    void detach(Job& job);
    void end(std::uint64_t id, Result<Response> result);
    void adjustCacheLimit();
    std::optional<std::chrono::milliseconds> timeUntilTimer() const;

    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);

    Inbox& inbox_;
    const ClientConfig config_;
    curl::MultiHandle multi_;
    Poller& poller_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Job>> running_;
    // When libcurl wants to be called for its time limits, if at all.
    std::optional<Clock::time_point> timer_;
    // Requests whose socket could not be watched, with the reason, ended after libcurl's current call returns.
    std::vector<std::pair<std::uint64_t, Error>> unwatchable_;
};

Status AsyncClient::Loop::setUp() {
    auto set = [&](CURLMoption option, auto value) -> Status {
        if (const CURLMcode code = curl_multi_setopt(multi_.get(), option, value); code != CURLM_OK) {
            return fail(curl::setupError("curl_multi_setopt", code));
        }
        return {};
    };
    TRY(set(CURLMOPT_SOCKETFUNCTION, &Loop::onSocket));
    TRY(set(CURLMOPT_SOCKETDATA, static_cast<void*>(this)));
    TRY(set(CURLMOPT_TIMERFUNCTION, &Loop::onTimer));
    TRY(set(CURLMOPT_TIMERDATA, static_cast<void*>(this)));
    TRY(set(CURLMOPT_MAXCONNECTS, kIdleConnections));
    return {};
}

Status AsyncClient::Loop::run() {
    for (;;) {
        Inbox::Batch batch = inbox_.take();
        for (const std::uint64_t id : batch.cancelled) cancel(id);
        for (auto& job : batch.submitted) start(std::move(job));
        if (batch.closing) return {};

        const auto events = TRY(poller_.wait(timeUntilTimer()));
        for (const Poller::Event& event : events) {
            int flags = 0;
            if (event.readable) flags |= CURL_CSELECT_IN;
            if (event.writable) flags |= CURL_CSELECT_OUT;
            if (event.failed) flags |= CURL_CSELECT_ERR;
            TRY(act(event.socket, flags));
        }
        if (timer_ && Clock::now() >= *timer_) {
            timer_.reset();
            TRY(act(CURL_SOCKET_TIMEOUT, 0));
        }
        collectFinished();
    }
}

std::optional<std::chrono::milliseconds> AsyncClient::Loop::timeUntilTimer() const {
    if (!timer_) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

Status AsyncClient::Loop::act(NativeSocket socket, int events) {
    int running = 0;
    if (const CURLMcode code = curl_multi_socket_action(multi_.get(), socket, events, &running); code != CURLM_OK) {
        return fail(curl::setupError("curl_multi_socket_action", code));
    }
    for (auto& [id, why] : std::exchange(unwatchable_, {})) {
        if (auto it = running_.find(id); it != running_.end()) {
            detach(*it->second);
            end(id, fail(why.wrap(it->second->operation())));
        }
    }
    return {};
}

void AsyncClient::Loop::start(std::unique_ptr<Job> job) {
    auto hops = HopSequence::start(job->request, config_);
    const std::uint64_t id = job->id;
    Job& started = *running_.emplace(id, std::move(job)).first->second;
    if (!hops) return end(id, fail(hops.error()));
    started.hops.emplace(std::move(*hops));
    // Called on the thread that ends the context; the subscription is dropped before the job ends.
    started.subscription = started.ctx.onDone([inbox = &inbox_, id] { inbox->cancel(id); });
    startHop(started);
}

void AsyncClient::Loop::startHop(Job& job) {
    job.transfer =
        std::make_unique<Transfer>(job.hops->current(), job.body.handler(), config_, job.hops->mayRedirect());
    if (auto prepared = job.transfer->prepare(job.ctx, job.deadline); !prepared) {
        job.transfer.reset();
        return end(job.id, fail(prepared.error()));
    }
    CURL* easy = job.transfer->easy();
    if (auto set = curl::setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&job)); !set) {
        job.transfer.reset();
        return end(job.id, fail(set.error().wrap(job.operation())));
    }
    if (const CURLMcode code = curl_multi_add_handle(multi_.get(), easy); code != CURLM_OK) {
        job.transfer.reset();
        return end(job.id, fail(curl::setupError("curl_multi_add_handle", code).wrap(job.operation())));
    }
    adjustCacheLimit();
}

void AsyncClient::Loop::cancel(std::uint64_t id) {
    auto it = running_.find(id);
    if (it == running_.end()) return;  // it ended meanwhile
    Job& job = *it->second;
    Error why = job.transfer ? job.transfer->interrupted(job.ctx) : Error::cancelled().wrap(job.operation());
    detach(job);
    end(id, fail(std::move(why)));
}

void AsyncClient::Loop::collectFinished() {
    // Read all messages first: ending a job removes its handle, which invalidates messages not yet read.
    std::vector<std::pair<Job*, CURLcode>> finished;
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        char* job = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &job);
        if (job != nullptr) finished.emplace_back(reinterpret_cast<Job*>(job), message->data.result);
    }
    for (const auto& [job, result] : finished) hopEnded(*job, result);
}

void AsyncClient::Loop::hopEnded(Job& job, CURLcode result) {
    curl_multi_remove_handle(multi_.get(), job.transfer->easy());
    auto outcome = job.transfer->finish(result);
    job.transfer.reset();
    if (!outcome) return end(job.id, fail(outcome.error()));
    if (outcome->redirectTo.empty()) return end(job.id, job.body.take(std::move(outcome->head)));
    if (auto followed = job.hops->follow(*outcome); !followed) return end(job.id, fail(followed.error()));
    startHop(job);
}

void AsyncClient::Loop::detach(Job& job) {
    if (!job.transfer) return;
    curl_multi_remove_handle(multi_.get(), job.transfer->easy());
    job.transfer.reset();
}

// The job's transfer is already detached. Its done call comes last, as it may submit new requests.
void AsyncClient::Loop::end(std::uint64_t id, Result<Response> result) {
    auto node = running_.extract(id);
    if (node.empty()) return;
    std::unique_ptr<Job> job = std::move(node.mapped());
    // Dropping the subscription waits for a cancellation callback running on another thread just then.
    job->subscription = {};
    Done done = std::move(job->done);
    job.reset();
    adjustCacheLimit();
    done(std::move(result));
}

void AsyncClient::Loop::endAll(const Error& error) {
    while (!running_.empty()) {
        Job& job = *running_.begin()->second;
        detach(job);
        end(job.id, fail(error.wrap(job.operation())));
    }
}

void AsyncClient::Loop::adjustCacheLimit() {
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(running_.size()) + kIdleConnections);
}

int AsyncClient::Loop::onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void*) {
    auto* loop = static_cast<Loop*>(self);
    if (what == CURL_POLL_REMOVE) {
        loop->poller_.forget(socket);
        return 0;
    }
    unsigned interest = 0;
    if ((what & CURL_POLL_IN) != 0) interest |= Poller::Readable;
    if ((what & CURL_POLL_OUT) != 0) interest |= Poller::Writable;
    if (auto watched = loop->poller_.watch(socket, interest); !watched) {
        // Failing the callback would fail every transfer of the handle; only this one is lost.
        char* job = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &job);
        if (job != nullptr) loop->unwatchable_.emplace_back(reinterpret_cast<Job*>(job)->id, watched.error());
    }
    return 0;
}

int AsyncClient::Loop::onTimer(CURLM*, long timeoutMs, void* self) {
    auto* loop = static_cast<Loop*>(self);
    if (timeoutMs < 0)
        loop->timer_.reset();
    else
        loop->timer_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
}

AsyncClient::AsyncClient(ClientOptions options) : options_(options), inbox_(std::make_shared<Inbox>()) {
    // Read here, on the caller's thread, like the blocking client: the environment belongs to the caller.
    ClientConfig config = ClientConfig::fromEnvironment();
    std::optional<Error> setupError = config.setupError;
    auto multi = curl::newMulti();
    if (!multi && !setupError) setupError = multi.error();
    if (auto poller = Poller::create())
        inbox_->poller = std::move(*poller);
    else if (!setupError)
        setupError = poller.error();

    thread_ = std::jthread([inbox = inbox_, config = std::move(config), multi = std::move(multi),
                            setupError = std::move(setupError)]() mutable {
        std::optional<Error> failure = setupError;
        if (!failure) {
            Loop loop(*inbox, std::move(config), std::move(*multi));
            Status ran = loop.setUp();
            if (ran) ran = loop.run();
            if (!ran) failure = ran.error().wrap("HTTP client");
            loop.endAll(failure.value_or(Error("the HTTP client was closed", ErrorCode::Cancelled)));
        }
        // From here on nothing runs any more: requests that are still submitted end at once.
        for (;;) {
            std::vector<std::unique_ptr<Job>> left;
            {
                std::unique_lock lock(inbox->mu);
                // A client that failed keeps refusing until it is closed, so that every done call comes from here.
                if (failure) inbox->cv.wait(lock, [&] { return !inbox->submitted.empty() || inbox->closing; });
                left = std::exchange(inbox->submitted, {});
                inbox->cancelled.clear();
                if (left.empty() && inbox->closing) {
                    inbox->closed = true;
                    return;
                }
            }
            for (auto& job : left) {
                Done done = std::move(job->done);
                const std::string operation = job->operation();
                job.reset();
                done(fail(failure ? failure->wrap(operation) : closedError(operation)));
            }
        }
    });
}

AsyncClient::~AsyncClient() {
    {
        std::lock_guard lock(inbox_->mu);
        inbox_->closing = true;
    }
    inbox_->notify();
    thread_.join();
}

void AsyncClient::fetch(const Context& ctx, Request request, Done done, std::size_t maxBody) {
    std::optional<Clock::time_point> deadline;
    if (options_.timeout.count() > 0) deadline = Clock::now() + options_.timeout;
    auto job = std::make_unique<Job>(ctx, std::move(request), std::move(done), maxBody, deadline);
    bool wake = false;
    {
        std::lock_guard lock(inbox_->mu);
        if (!inbox_->closed) {
            job->id = inbox_->nextId++;
            inbox_->submitted.push_back(std::move(job));
            wake = inbox_->needsWake();
        }
    }
    if (wake) inbox_->notify();
    if (job) {
        // Only a caller that races the destructor gets here; its request never started.
        Done late = std::move(job->done);
        late(fail(closedError(job->operation())));
    }
}

}  // namespace kolvia::http
