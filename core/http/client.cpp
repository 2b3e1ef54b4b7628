#include "core/http/client.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "core/http/curl_gate.h"
#include "core/quote.h"

namespace kolvia::http {
namespace {

// Above a few threads libcurl's shared pool otherwise closes connections as fast as it opens them.
constexpr long kMaxConnections = 32;
constexpr int kMaxRedirects = 10;
// How long establishing a connection may take, whatever the overall limit; the usual default of HTTP clients.
constexpr long kConnectTimeoutMs = 30'000;
// Upper bound of one wait for network activity; a cancellation wakes the wait at once anyway.
constexpr int kPollIntervalMs = 1000;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// The first non-empty variable among names.
std::string environment(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
    }
    return {};
}

// "Get", "Post": how error messages name a request's method.
std::string titleCase(std::string_view method) {
    std::string out;
    for (const char c : method) out += out.empty() ? upperAscii(c) : lowerAscii(c);
    return out;
}

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return equalFold(h.first, name); });
}

void removeHeaders(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const Header& h) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equalFold(h.first, n); });
    });
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether credentials meant for host `original` may go along to `next`: the same host or one of its subdomains.
bool sameOrSubdomain(std::string_view original, std::string_view next) {
    if (original == next) return true;
    return next.size() > original.size() && next.ends_with(original) && next[next.size() - original.size() - 1] == '.';
}

std::optional<std::int64_t> parseContentLength(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// One request on the wire: the caller's request, or a redirect's follow-up.
struct Hop {
    std::string method;
    std::string url;
    std::vector<Header> headers;
    const std::string* body = nullptr;
    const StreamedBody* streamedBody = nullptr;
    bool hasBody() const { return body != nullptr || streamedBody != nullptr; }
    // "Get \"http://host/x\"": the start of every error message about this request.
    std::string operation() const { return fmt::format("{} {}", titleCase(method), quote(url)); }
    Error error(std::string_view why, ErrorCode code = ErrorCode::Failed) const {
        return Error(fmt::format("{}: {}", operation(), why), code);
    }
};

// Wakes a transfer's wait for network activity when its context ends. The context may call it from any thread,
// also while the transfer is tearing down, so the handle it touches is guarded.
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

// Adds an easy handle to a multi handle for the life of the object; libcurl wants it removed before either is freed.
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

// What all requests of one client share: the connection pool and the settings read from the environment.
struct ClientState {
    std::unique_ptr<curl::Share> share;
    std::optional<Error> setupError;
    // The environment is read once, when the client is made.
    std::string httpProxy;
    std::string httpsProxy;
    std::string noProxy;
    std::string caBundle;

    const std::string& proxyFor(std::string_view scheme) const {
        static const std::string none;
        if (scheme == "https") return httpsProxy;
        if (scheme == "http") return httpProxy;
        return none;
    }
};

// How one hop ended: with the answer for the caller, or with a redirect to follow.
struct HopOutcome {
    ResponseHead head;
    std::string redirectTo;
};

// One hop's transfer: sets an easy handle up, runs it on a private multi handle so that the context can
// interrupt it at once, and feeds the answer to the caller's handler.
class Transfer {
public:
    Transfer(const Hop& hop, const ResponseHandler& handler, const ClientState& shared, bool mayRedirect)
        : hop_(hop), handler_(handler), shared_(shared), mayRedirect_(mayRedirect) {}

    Result<HopOutcome> run(const Context& ctx, std::optional<Clock::time_point> deadline);

private:
    Status configure(std::optional<Clock::time_point> deadline);
    Status configureBody(CURL* easy);
    Status configureHeaders(CURL* easy);
    Status configureProxy(CURL* easy);
    Result<CURLcode> perform(const Context& ctx);
    Status deliverHead();

    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onWrite(char* data, size_t size, size_t count, void* self);
    static size_t onRead(char* data, size_t size, size_t count, void* self);
    void headerLine(std::string_view line);
    Status writeChunk(std::string_view chunk);
    Result<std::size_t> readBody(std::span<char> buffer);
    Status checkNoMoreBody();

    const Hop& hop_;
    const ResponseHandler& handler_;
    const ClientState& shared_;
    const bool mayRedirect_;

    // The easy handle points into these two: declared before it, they are destroyed after it.
    std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
    curl::Slist headerList_;
    curl::EasyHandle easy_;

    // The answer being received; a new status line (an interim or proxy answer before it) starts it over.
    ResponseHead head_;
    bool headDone_ = false;
    bool redirecting_ = false;
    // The first failure of a callback: the handler's error as is, or a failure of the request body.
    std::optional<Error> callbackError_;
    std::int64_t bodySent_ = 0;
};

Result<HopOutcome> Transfer::run(const Context& ctx, std::optional<Clock::time_point> deadline) {
    if (auto why = ctx.err()) return fail(why->wrap(hop_.operation()));
    if (auto configured = configure(deadline); !configured) return wrapf(configured.error(), "{}", hop_.operation());
    if (hop_.streamedBody != nullptr && hop_.streamedBody->length == 0) {
        // libcurl never asks for an empty body, so check here that the source is empty too.
        if (auto empty = checkNoMoreBody(); !empty) return fail(empty.error());
    }

    const CURLcode result = TRY(perform(ctx));
    if (callbackError_) return fail(*callbackError_);
    if (result == CURLE_OPERATION_TIMEDOUT) {
        return fail(hop_.error(curl::reason(result, errorBuffer_.data()), ErrorCode::DeadlineExceeded));
    }
    if (result != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &osErrno);
        return fail(hop_.error(curl::reason(result, errorBuffer_.data(), osErrno)));
    }
    if (!headDone_) TRY(deliverHead());
    if (callbackError_) return fail(*callbackError_);
    std::string redirectTo;
    if (redirecting_) {
        const char* location = nullptr;
        if (curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
            return fail(hop_.error(fmt::format("failed to follow the redirect to {}", quote(head_.header("Location")))));
        }
        redirectTo = location;
    }
    return HopOutcome{std::move(head_), std::move(redirectTo)};
}

// Runs the transfer until it ends or the context does. The error is the context's, wrapped; a transfer's own
// failure comes back as its result code.
Result<CURLcode> Transfer::perform(const Context& ctx) {
    auto multi = curl::newMulti();
    if (!multi) return wrapf(multi.error(), "{}", hop_.operation());
    // An idle connection goes back to the shared pool through this multi handle, and it is this handle's limit
    // (by default four per transfer) that decides whether the pool keeps it.
    if (const CURLMcode code = curl_multi_setopt(multi->get(), CURLMOPT_MAXCONNECTS, kMaxConnections);
        code != CURLM_OK) {
        return fail(hop_.error(curl::setupError("CURLMOPT_MAXCONNECTS", code).message()));
    }
    auto waker = std::make_shared<Waker>(multi->get());
    // The waker outlives the subscription in case the context calls it while this function returns.
    DoneSubscription subscription = ctx.onDone([waker] { waker->wake(); });
    struct Detach {
        Waker& waker;
        ~Detach() { waker.detach(); }
    } detach{*waker};

    Attachment attachment(multi->get(), easy_.get());
    if (auto attached = attachment.attach(); !attached) return wrapf(attached.error(), "{}", hop_.operation());

    for (;;) {
        int running = 0;
        if (const CURLMcode code = curl_multi_perform(multi->get(), &running); code != CURLM_OK) {
            return fail(hop_.error(curl::setupError("curl_multi_perform", code).message()));
        }
        if (running == 0) break;
        if (waker->woken()) {
            return fail(ctx.err().value_or(Error::cancelled()).wrap(hop_.operation()));
        }
        if (const CURLMcode code = curl_multi_poll(multi->get(), nullptr, 0, kPollIntervalMs, nullptr);
            code != CURLM_OK) {
            return fail(hop_.error(curl::setupError("curl_multi_poll", code).message()));
        }
    }
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi->get(), &left)) {
        if (message->msg == CURLMSG_DONE) return message->data.result;
    }
    return fail(hop_.error("transfer ended without a result"));
}

Status Transfer::configure(std::optional<Clock::time_point> deadline) {
    easy_ = TRY(curl::newEasy());
    CURL* easy = easy_.get();
    TRY(curl::setopt(easy, CURLOPT_URL, hop_.url.c_str()));
    TRY(curl::setopt(easy, CURLOPT_SHARE, shared_.share->get()));
    TRY(curl::setopt(easy, CURLOPT_MAXCONNECTS, kMaxConnections));
    TRY(curl::setopt(easy, CURLOPT_NOSIGNAL, 1L));
    TRY(curl::setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_.data()));
    TRY(curl::setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    // Redirects are followed one hop at a time by the caller, which picks each hop's proxy and method.
    TRY(curl::setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    // One connection carries one request at a time: connections shared between threads must not be multiplexed.
    TRY(curl::setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    TRY(curl::setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs));
    if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        TRY(curl::setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left, 1))));
    }
    TRY(curl::setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    TRY(curl::setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader));
    TRY(curl::setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(this)));
    TRY(curl::setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onWrite));
    TRY(curl::setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(this)));
    if (!shared_.caBundle.empty()) TRY(curl::setopt(easy, CURLOPT_CAINFO, shared_.caBundle.c_str()));
    TRY(configureProxy(easy));
    TRY(configureBody(easy));
    TRY(configureHeaders(easy));
    return {};
}

Status Transfer::configureProxy(CURL* easy) {
    const auto parts = TRY(curl::parseUrl(hop_.url));
    // Set both always, even empty: libcurl would otherwise read the environment again on its own rules.
    TRY(curl::setopt(easy, CURLOPT_PROXY, shared_.proxyFor(parts.scheme).c_str()));
    TRY(curl::setopt(easy, CURLOPT_NOPROXY, shared_.noProxy.c_str()));
    return {};
}

Status Transfer::configureBody(CURL* easy) {
    const std::string& method = hop_.method;
    if (!hop_.hasBody()) {
        if (method == "HEAD") return curl::setopt(easy, CURLOPT_NOBODY, 1L);
        if (method == "POST" || method == "PUT" || method == "PATCH") {
            // These methods announce an empty body with "Content-Length: 0".
            TRY(curl::setopt(easy, CURLOPT_POST, 1L));
            TRY(curl::setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}));
            TRY(curl::setopt(easy, CURLOPT_POSTFIELDS, ""));
        }
        if (method != "GET" && method != "POST") TRY(curl::setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
        return {};
    }
    TRY(curl::setopt(easy, CURLOPT_POST, 1L));
    if (hop_.body != nullptr) {
        TRY(curl::setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop_.body->size())));
        TRY(curl::setopt(easy, CURLOPT_POSTFIELDS, hop_.body->data()));
    } else {
        if (hop_.streamedBody->length < 0) return fail("invalid ContentLength {}", hop_.streamedBody->length);
        if (!hop_.streamedBody->read) return fail("streamed body without a source");
        TRY(curl::setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop_.streamedBody->length)));
        TRY(curl::setopt(easy, CURLOPT_READFUNCTION, &Transfer::onRead));
        TRY(curl::setopt(easy, CURLOPT_READDATA, static_cast<void*>(this)));
    }
    if (method != "POST") TRY(curl::setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
    return {};
}

Status Transfer::configureHeaders(CURL* easy) {
    for (const auto& [name, value] : hop_.headers) {
        const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
        if (name.empty() || std::any_of(name.begin(), name.end(), bad) || name.find(':') != std::string::npos) {
            return fail("invalid header field name {}", quote(name));
        }
        if (std::any_of(value.begin(), value.end(), bad)) return fail("invalid header field value for {}", quote(name));
        // libcurl drops "Name:" lines; "Name;" is how it sends a header with an empty value.
        TRY(curl::append(headerList_, value.empty() ? name + ";" : name + ": " + value));
    }
    if (hop_.hasBody()) {
        // Without these libcurl would label the body as a form and wait for "100 Continue" before large ones.
        if (!hasHeader(hop_.headers, "Content-Type")) TRY(curl::append(headerList_, "Content-Type:"));
        if (!hasHeader(hop_.headers, "Expect")) TRY(curl::append(headerList_, "Expect:"));
    }
    if (headerList_) TRY(curl::setopt(easy, CURLOPT_HTTPHEADER, headerList_.get()));
    return {};
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    transfer->headerLine(std::string_view(data, size * count));
    return size * count;
}

void Transfer::headerLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        head_ = ResponseHead{};
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            const auto code = parseContentLength(line.substr(space + 1, 3));
            head_.status = code ? static_cast<long>(*code) : 0;
        }
        return;
    }
    const std::string_view text = trim(line);
    if (text.empty()) return;
    if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
        // An obsolete folded continuation of the previous header's value.
        head_.headers.back().second += ' ';
        head_.headers.back().second += text;
        return;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return;
    head_.headers.emplace_back(std::string(trim(text.substr(0, colon))), std::string(trim(text.substr(colon + 1))));
}

// Decides what the finished head means: a redirect to follow (its body is dropped), or the answer for the handler.
Status Transfer::deliverHead() {
    headDone_ = true;
    long status = 0;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0) head_.status = status;
    head_.contentLength = parseContentLength(head_.header("Content-Length"));

    // libcurl resolves the Location only once the transfer is over; until then the body is dropped.
    redirecting_ = mayRedirect_ && isRedirect(head_.status) && !head_.header("Location").empty();
    if (redirecting_) return {};
    if (handler_.head) {
        if (auto accepted = handler_.head(head_); !accepted) return fail(accepted.error());
    }
    return {};
}

size_t Transfer::onWrite(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    if (auto written = transfer->writeChunk(std::string_view(data, size * count)); !written) {
        if (!transfer->callbackError_) transfer->callbackError_ = written.error();
        return 0;  // anything short of the chunk's size makes libcurl stop
    }
    return size * count;
}

Status Transfer::writeChunk(std::string_view chunk) {
    if (!headDone_) TRY(deliverHead());
    if (redirecting_) return {};  // a followed redirect's body means nothing
    if (handler_.body && !chunk.empty()) TRY(handler_.body(chunk));
    return {};
}

size_t Transfer::onRead(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    auto read = transfer->readBody(std::span<char>(data, size * count));
    if (!read) {
        if (!transfer->callbackError_) transfer->callbackError_ = read.error();
        return CURL_READFUNC_ABORT;
    }
    return *read;
}

Error bodyLengthError(const Hop& hop, std::int64_t declared, std::int64_t actual) {
    return hop.error(fmt::format("http: ContentLength={} with Body length {}", declared, actual));
}

Result<std::size_t> Transfer::readBody(std::span<char> buffer) {
    const StreamedBody& body = *hop_.streamedBody;
    const std::int64_t remaining = body.length - bodySent_;
    if (remaining <= 0) return 0;
    buffer = buffer.first(static_cast<std::size_t>(std::min<std::int64_t>(remaining, std::ssize(buffer))));
    auto read = body.read(buffer);
    if (!read) return wrapf(read.error(), "{}", hop_.operation());
    if (*read > buffer.size()) return fail(hop_.error("body source returned more bytes than it was given room for"));
    if (*read == 0) return fail(bodyLengthError(hop_, body.length, bodySent_));
    bodySent_ += static_cast<std::int64_t>(*read);
    // Find a source longer than declared before the last bytes go out, so the server never sees a whole request.
    if (bodySent_ == body.length) TRY(checkNoMoreBody());
    return *read;
}

Status Transfer::checkNoMoreBody() {
    // Counting the surplus gives a useful message; past this much the count stops, in case the source never ends.
    constexpr std::int64_t kMaxCounted = std::int64_t{64} << 20;
    const StreamedBody& body = *hop_.streamedBody;
    std::array<char, 4096> scratch;
    std::int64_t extra = 0;
    while (extra < kMaxCounted) {
        auto read = body.read(scratch);
        if (!read) return wrapf(read.error(), "{}", hop_.operation());
        if (*read == 0) break;
        extra += static_cast<std::int64_t>(std::min(*read, scratch.size()));
    }
    if (extra != 0) return fail(bodyLengthError(hop_, body.length, body.length + extra));
    return {};
}

// The request a redirect leads to, following the usual rules of browsers and HTTP clients: 301, 302 and 303
// turn into a GET without body, 307 and 308 repeat the method and body; credentials stay with their host.
Result<Hop> followUp(const Hop& previous, const HopOutcome& outcome) {
    Hop next = previous;
    next.url = outcome.redirectTo;
    const long status = outcome.head.status;
    if ((status == 301 || status == 302 || status == 303) && previous.method != "GET" && previous.method != "HEAD") {
        next.method = "GET";
    }
    if (status != 307 && status != 308) {
        next.body = nullptr;
        next.streamedBody = nullptr;
        removeHeaders(next.headers, {"Content-Type", "Content-Length"});
    }
    const auto from = curl::parseUrl(previous.url);
    const auto to = curl::parseUrl(next.url);
    if (!to) return wrapf(to.error(), "{}", next.operation());
    if (!from || !sameOrSubdomain(from->host, to->host)) {
        removeHeaders(next.headers, {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"});
    }
    return next;
}

}  // namespace

struct Client::Shared : ClientState {};

std::string ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFold(key, name)) return value;
    }
    return {};
}

Client::Client(ClientOptions options) : options_(options), shared_(std::make_shared<Shared>()) {
    if (auto share = curl::Share::create()) shared_->share = std::move(*share);
    else shared_->setupError = share.error();
    // libcurl ignores the upper-case HTTP_PROXY on purpose; this program honours it like the others.
    shared_->httpProxy = environment({"HTTP_PROXY", "http_proxy"});
    shared_->httpsProxy = environment({"HTTPS_PROXY", "https_proxy"});
    shared_->noProxy = environment({"NO_PROXY", "no_proxy"});
    shared_->caBundle = environment({"CURL_CA_BUNDLE", "SSL_CERT_FILE"});
}

Client::~Client() = default;

Result<ResponseHead> Client::send(const Context& ctx, const Request& request, const ResponseHandler& handler) const {
    Hop hop{request.method.empty() ? "GET" : request.method, request.url, request.headers,
            request.body ? &*request.body : nullptr, request.streamedBody ? &*request.streamedBody : nullptr};
    if (shared_->setupError) return fail(shared_->setupError->wrap(hop.operation()));
    if (request.body && request.streamedBody) return fail(hop.error("request has both a body and a streamed body"));

    std::optional<Clock::time_point> deadline;
    if (options_.timeout.count() > 0) deadline = Clock::now() + options_.timeout;
    for (int redirects = 0;; ++redirects) {
        // A streamed body cannot be sent twice, so a redirect that would repeat it is the answer itself.
        const bool mayRedirect = hop.streamedBody == nullptr || hop.streamedBody->length == 0;
        Transfer transfer(hop, handler, *shared_, mayRedirect);
        HopOutcome outcome = TRY(transfer.run(ctx, deadline));
        if (outcome.redirectTo.empty()) return std::move(outcome.head);
        Hop next = TRY(followUp(hop, outcome));
        if (redirects == kMaxRedirects) {
            return fail(next.error(fmt::format("stopped after {} redirects", kMaxRedirects)));
        }
        hop = std::move(next);
    }
}

Result<Response> Client::fetch(const Context& ctx, const Request& request, std::size_t maxBody) const {
    // A declared length is a hint for the buffer, no more: a server may claim much and send little.
    constexpr std::size_t kMaxReserve = std::size_t{4} << 20;
    Response response;
    const std::string method = request.method.empty() ? "GET" : request.method;
    const auto tooLarge = [&] {
        return Error(fmt::format("{} {}: response body larger than {} bytes", titleCase(method), quote(request.url),
                                 maxBody));
    };
    ResponseHandler handler{
        .head = [&](const ResponseHead& head) -> Status {
            if (!head.contentLength) return {};
            const auto declared = static_cast<std::uint64_t>(*head.contentLength);
            if (declared > maxBody) return fail(tooLarge());
            response.body.reserve(std::min<std::size_t>(declared, kMaxReserve));
            return {};
        },
        .body = [&](std::string_view chunk) -> Status {
            if (chunk.size() > maxBody - response.body.size()) return fail(tooLarge());
            response.body.append(chunk);
            return {};
        },
    };
    response.head = TRY(send(ctx, request, handler));
    return response;
}

}  // namespace kolvia::http
