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

// Multi handles, each with a connection cache of its own (see Shard).
constexpr std::size_t kShards = 8;
// Connections kept open for reuse beyond those of the running requests, per multi handle (256 in all). libcurl
// counts the connections in use against its cache's limit too, so the limit follows the number of running
// requests: a request that ends can always leave its connection for the next request to the same server.
constexpr long kIdleConnectionsPerShard = 32;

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
    // The running hop's transfer; its easy handle is in a multi handle exactly while the job is running.
    std::unique_ptr<Transfer> transfer;
    // The multi handle that the transfer is in.
    Shard* shard = nullptr;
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

// One multi handle and its connection cache. libcurl walks the whole cache of a multi handle whenever a transfer
// leaves it, so thousands of connections in one cache would cost time growing with their square; requests are
// spread over a few handles by server, which keeps each cache small and a server's connections together for reuse.
struct AsyncClient::Shard {
    Loop* loop = nullptr;
    curl::MultiHandle multi;
    // When libcurl wants to be called for its time limits, if at all.
    std::optional<Clock::time_point> timer;
    std::size_t running = 0;
};

// The client's thread: every libcurl handle of the client lives here and nowhere else.
class AsyncClient::Loop {
public:
    Loop(Inbox& inbox, ClientConfig config) : inbox_(inbox), config_(std::move(config)), poller_(*inbox.poller) {}
    // libcurl may still call back while it closes its connections, and the callbacks use the members.
    ~Loop() {
        for (auto& shard : shards_) shard->multi.reset();
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Makes the multi handles; the first failure ends the client.
    Status setUp();
    // Runs requests until the client closes. A failure of the loop itself ends every request with it.
    Status run();
    // Ends every running request with error.
    void endAll(const Error& error);

private:
    void start(std::unique_ptr<Job> job);
    void startHop(Job& job);
    void cancel(std::uint64_t id);
    Status act(Shard& shard, NativeSocket socket, int events);
    void collectFinished();
    void endCompleteBodies();
    void hopEnded(Job& job, CURLcode result);
    void detach(Job& job);
    void end(std::uint64_t id, Result<Response> result);
    void adjustCacheLimit(Shard& shard);
    std::optional<std::chrono::milliseconds> timeUntilTimer() const;

    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* shard, void* socketData);
    static int onTimer(CURLM* multi, long timeoutMs, void* shard);

    Inbox& inbox_;
    const ClientConfig config_;
    Poller& poller_;
    std::vector<std::unique_ptr<Shard>> shards_;
    // Which shard each watched socket belongs to.
    std::unordered_map<NativeSocket, Shard*> sockets_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Job>> running_;
    // Requests whose socket could not be watched, with the reason, ended after libcurl's current call returns.
    std::vector<std::pair<std::uint64_t, Error>> unwatchable_;
    // Requests whose answer's JSON value came whole, ended after libcurl's current call returns.
    std::vector<std::uint64_t> completeBodies_;
};

Status AsyncClient::Loop::setUp() {
    for (std::size_t i = 0; i < kShards; ++i) {
        auto shard = std::make_unique<Shard>();
        shard->loop = this;
        shard->multi = TRY(curl::newMulti());
        auto set = [&](CURLMoption option, auto value) -> Status {
            if (const CURLMcode code = curl_multi_setopt(shard->multi.get(), option, value); code != CURLM_OK) {
                return fail(curl::setupError("curl_multi_setopt", code));
            }
            return {};
        };
        TRY(set(CURLMOPT_SOCKETFUNCTION, &Loop::onSocket));
        TRY(set(CURLMOPT_SOCKETDATA, static_cast<void*>(shard.get())));
        TRY(set(CURLMOPT_TIMERFUNCTION, &Loop::onTimer));
        TRY(set(CURLMOPT_TIMERDATA, static_cast<void*>(shard.get())));
        TRY(set(CURLMOPT_MAXCONNECTS, kIdleConnectionsPerShard));
        shards_.push_back(std::move(shard));
    }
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
            const auto socket = static_cast<curl_socket_t>(event.key);
            const auto owner = sockets_.find(socket);
            if (owner == sockets_.end()) continue;  // closed by an earlier action of this round
            int flags = 0;
            if (event.readable) flags |= CURL_CSELECT_IN;
            if (event.writable) flags |= CURL_CSELECT_OUT;
            if (event.failed) flags |= CURL_CSELECT_ERR;
            TRY(act(*owner->second, socket, flags));
        }
        const auto now = Clock::now();
        for (auto& shard : shards_) {
            if (!shard->timer || now < *shard->timer) continue;
            shard->timer.reset();
            TRY(act(*shard, CURL_SOCKET_TIMEOUT, 0));
        }
        collectFinished();
        endCompleteBodies();
    }
}

std::optional<std::chrono::milliseconds> AsyncClient::Loop::timeUntilTimer() const {
    std::optional<Clock::time_point> first;
    for (const auto& shard : shards_) {
        if (shard->timer && (!first || *shard->timer < *first)) first = shard->timer;
    }
    if (!first) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

Status AsyncClient::Loop::act(Shard& shard, NativeSocket socket, int events) {
    int running = 0;
    if (const CURLMcode code = curl_multi_socket_action(shard.multi.get(), socket, events, &running);
        code != CURLM_OK) {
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
    job.transfer->whenBodyComplete([this, id = job.id] { completeBodies_.push_back(id); });
    CURL* easy = job.transfer->easy();
    if (auto set = curl::setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&job)); !set) {
        job.transfer.reset();
        return end(job.id, fail(set.error().wrap(job.operation())));
    }
    Shard& shard = *shards_[std::hash<std::string>{}(job.transfer->origin()) % shards_.size()];
    if (const CURLMcode code = curl_multi_add_handle(shard.multi.get(), easy); code != CURLM_OK) {
        job.transfer.reset();
        return end(job.id, fail(curl::setupError("curl_multi_add_handle", code).wrap(job.operation())));
    }
    job.shard = &shard;
    ++shard.running;
    adjustCacheLimit(shard);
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
    for (const auto& shard : shards_) {
        int left = 0;
        while (const CURLMsg* message = curl_multi_info_read(shard->multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            char* job = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &job);
            if (job != nullptr) finished.emplace_back(reinterpret_cast<Job*>(job), message->data.result);
        }
    }
    for (const auto& [job, result] : finished) hopEnded(*job, result);
}

// Runs after collectFinished, so that an answer whose body ended with its value anyway ends the usual way there and
// leaves its connection for reuse.
void AsyncClient::Loop::endCompleteBodies() {
    for (const std::uint64_t id : std::exchange(completeBodies_, {})) {
        const auto it = running_.find(id);
        if (it == running_.end() || !it->second->transfer) continue;  // it has ended meanwhile
        hopEnded(*it->second, CURLE_OK);
    }
}

void AsyncClient::Loop::hopEnded(Job& job, CURLcode result) {
    auto outcome = job.transfer->finish(result);
    detach(job);
    if (!outcome) return end(job.id, fail(outcome.error()));
    if (outcome->redirectTo.empty()) return end(job.id, job.body.take(std::move(outcome->head)));
    if (auto followed = job.hops->follow(*outcome); !followed) return end(job.id, fail(followed.error()));
    startHop(job);
}

void AsyncClient::Loop::detach(Job& job) {
    if (!job.transfer) return;
    if (job.shard != nullptr) {
        curl_multi_remove_handle(job.shard->multi.get(), job.transfer->easy());
        --job.shard->running;
        adjustCacheLimit(*job.shard);
        job.shard = nullptr;
    }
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
    done(std::move(result));
}

void AsyncClient::Loop::endAll(const Error& error) {
    while (!running_.empty()) {
        Job& job = *running_.begin()->second;
        detach(job);
        end(job.id, fail(error.wrap(job.operation())));
    }
}

void AsyncClient::Loop::adjustCacheLimit(Shard& shard) {
    curl_multi_setopt(shard.multi.get(), CURLMOPT_MAXCONNECTS,
                      static_cast<long>(shard.running) + kIdleConnectionsPerShard);
}

int AsyncClient::Loop::onSocket(CURL* easy, curl_socket_t socket, int what, void* shardData, void*) {
    auto* shard = static_cast<Shard*>(shardData);
    Loop* loop = shard->loop;
    if (what == CURL_POLL_REMOVE) {
        loop->poller_.forget(socket);
        loop->sockets_.erase(socket);
        return 0;
    }
    unsigned interest = 0;
    if ((what & CURL_POLL_IN) != 0) interest |= Poller::Readable;
    if ((what & CURL_POLL_OUT) != 0) interest |= Poller::Writable;
    if (auto watched = loop->poller_.watch(socket, interest, static_cast<std::uint64_t>(socket)); !watched) {
        // Failing the callback would fail every transfer of the handle; only this one is lost.
        char* job = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &job);
        if (job != nullptr) loop->unwatchable_.emplace_back(reinterpret_cast<Job*>(job)->id, watched.error());
        return 0;
    }
    loop->sockets_[socket] = shard;
    return 0;
}

int AsyncClient::Loop::onTimer(CURLM*, long timeoutMs, void* shardData) {
    auto* shard = static_cast<Shard*>(shardData);
    if (timeoutMs < 0)
        shard->timer.reset();
    else
        shard->timer = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
}

AsyncClient::AsyncClient(ClientOptions options) : options_(options), inbox_(std::make_shared<Inbox>()) {
    // Read here, on the caller's thread, like the blocking client: the environment belongs to the caller.
    ClientConfig config = ClientConfig::fromEnvironment();
    std::optional<Error> setupError = config.setupError;
    if (auto poller = Poller::create())
        inbox_->poller = std::move(*poller);
    else if (!setupError)
        setupError = poller.error();

    thread_ = std::jthread([inbox = inbox_, config = std::move(config), setupError = std::move(setupError)]() mutable {
        std::optional<Error> failure = setupError;
        if (!failure) {
            Loop loop(*inbox, std::move(config));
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
                inbox->wakePending = false;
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
