#include "core/http/transfer.h"

#include <algorithm>

#include "core/environment.h"
#include "core/http/status_text.h"
#include "core/quote.h"

namespace kolvia::http::detail {
namespace {

constexpr int kMaxRedirects = 10;
// How long establishing a connection may take, whatever the overall limit; the usual default of HTTP clients.
constexpr long kConnectTimeoutMs = 30'000;
// A declared length is a hint for a fetched body's buffer, no more: a server may claim much and send little.
constexpr std::size_t kMaxReserve = std::size_t{4} << 20;

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char upperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// The first non-empty variable among names.
std::string environment(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (std::string value = environmentVariable(name); !value.empty()) return value;
    }
    return {};
}

// "Get", "Post": how error messages name a request's method.
std::string titleCase(std::string_view method) {
    std::string out;
    for (const char c : method) out += out.empty() ? upperAscii(c) : lowerAscii(c);
    return out;
}

std::string operationOf(std::string_view method, std::string_view url) {
    return fmt::format("{} {}", titleCase(method), quote(url));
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

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

Error bodyLengthError(const Hop& hop, std::int64_t declared, std::int64_t actual) {
    return hop.error(fmt::format("http: ContentLength={} with Body length {}", declared, actual));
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

ClientConfig ClientConfig::fromEnvironment() {
    ClientConfig config;
    if (auto share = curl::Share::create())
        config.share = std::move(*share);
    else
        config.setupError = share.error();
    // libcurl ignores the upper-case HTTP_PROXY on purpose; this program honours it like the others.
    config.httpProxy = environment({"HTTP_PROXY", "http_proxy"});
    config.httpsProxy = environment({"HTTPS_PROXY", "https_proxy"});
    config.noProxy = environment({"NO_PROXY", "no_proxy"});
    config.caBundle = environment({"CURL_CA_BUNDLE", "SSL_CERT_FILE"});
    return config;
}

const std::string& ClientConfig::proxyFor(std::string_view scheme) const {
    static const std::string none;
    if (scheme == "https") return httpsProxy;
    if (scheme == "http") return httpProxy;
    return none;
}

std::string operationOf(const Request& request) {
    return operationOf(request.method.empty() ? "GET" : request.method, request.url);
}

std::string Hop::operation() const {
    return operationOf(method, url);
}

Error Hop::error(std::string_view why, ErrorCode code) const {
    return Error(fmt::format("{}: {}", operation(), why), code);
}

Result<HopSequence> HopSequence::start(const Request& request, const ClientConfig& config) {
    Hop hop{request.method.empty() ? "GET" : request.method, request.url, request.headers,
            request.body ? &*request.body : nullptr, request.streamedBody ? &*request.streamedBody : nullptr};
    if (config.setupError) return fail(config.setupError->wrap(hop.operation()));
    if (request.body && request.streamedBody) return fail(hop.error("request has both a body and a streamed body"));
    return HopSequence(std::move(hop));
}

Status HopSequence::follow(const HopOutcome& outcome) {
    Hop next = TRY(followUp(hop_, outcome));
    if (redirects_ == kMaxRedirects) return fail(next.error(fmt::format("stopped after {} redirects", kMaxRedirects)));
    ++redirects_;
    hop_ = std::move(next);
    return {};
}

Status Transfer::prepare(const Context& ctx, std::optional<Clock::time_point> deadline) {
    if (auto why = ctx.err()) return fail(why->wrap(hop_.operation()));
    if (auto configured = configure(deadline); !configured) return wrapf(configured.error(), "{}", hop_.operation());
    if (hop_.streamedBody != nullptr && hop_.streamedBody->length == 0) {
        // libcurl never asks for an empty body, so check here that the source is empty too.
        TRY(checkNoMoreBody());
    }
    return {};
}

std::string Transfer::origin() const {
    if (!url_) return {};
    return fmt::format("{}://{}:{}", url_->scheme, url_->host, url_->port);
}

Error Transfer::interrupted(const Context& ctx) const {
    return ctx.err().value_or(Error::cancelled()).wrap(hop_.operation());
}

Result<HopOutcome> Transfer::finish(CURLcode result) {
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
            return fail(
                hop_.error(fmt::format("failed to follow the redirect to {}", quote(head_.header("Location")))));
        }
        redirectTo = location;
    }
    return HopOutcome{std::move(head_), std::move(redirectTo)};
}

Status Transfer::configure(std::optional<Clock::time_point> deadline) {
    url_ = TRY(curl::parseUrl(hop_.url));
    easy_ = TRY(curl::newEasy());
    CURL* easy = easy_.get();
    TRY(curl::setopt(easy, CURLOPT_URL, hop_.url.c_str()));
    TRY(curl::setopt(easy, CURLOPT_SHARE, config_.share->get()));
    TRY(curl::setopt(easy, CURLOPT_NOSIGNAL, 1L));
    TRY(curl::setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_.data()));
    TRY(curl::setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    // Redirects are followed one hop at a time by the caller, which picks each hop's proxy and method.
    TRY(curl::setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    // The reason phrase exists only in HTTP/1.x status lines, and one connection carries one request at a time.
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
    if (!config_.caBundle.empty()) TRY(curl::setopt(easy, CURLOPT_CAINFO, config_.caBundle.c_str()));
    TRY(configureProxy(easy));
    TRY(configureBody(easy));
    TRY(configureHeaders(easy));
    return {};
}

Status Transfer::configureProxy(CURL* easy) {
    // Set both always, even empty: libcurl would otherwise read the environment again on its own rules.
    TRY(curl::setopt(easy, CURLOPT_PROXY, config_.proxyFor(url_->scheme).c_str()));
    TRY(curl::setopt(easy, CURLOPT_NOPROXY, config_.noProxy.c_str()));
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
        // "HTTP/1.1 404 Not Found": the version, the code, and a reason phrase that may be empty or missing.
        head_ = ResponseHead{};
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            const std::string_view rest = line.substr(space + 1);
            const auto code = parseDecimal(rest.substr(0, 3));
            head_.status = code ? static_cast<long>(*code) : 0;
            if (code && rest.size() > 3 && isBlank(rest[3])) head_.reason = cleanReasonPhrase(rest.substr(4));
        }
        return;
    }
    const std::string_view text = trim(line);
    if (text.empty()) return;
    if (isBlank(line.front()) && !head_.headers.empty()) {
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
    if (curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0)
        head_.status = status;
    head_.contentLength = parseDecimal(head_.header("Content-Length"));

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

BodyCollector::BodyCollector(const Request& request, std::size_t maxBody)
    : operation_(operationOf(request)), maxBody_(maxBody) {
    handler_ = ResponseHandler{
        .head = [this](const ResponseHead& head) -> Status {
            if (!head.contentLength) return {};
            const auto declared = static_cast<std::uint64_t>(*head.contentLength);
            if (declared > maxBody_) return fail(tooLarge());
            body_.reserve(std::min<std::size_t>(declared, kMaxReserve));
            return {};
        },
        .body = [this](std::string_view chunk) -> Status {
            if (chunk.size() > maxBody_ - body_.size()) return fail(tooLarge());
            body_.append(chunk);
            return {};
        },
    };
}

Response BodyCollector::take(ResponseHead head) {
    return Response{std::move(head), std::move(body_)};
}

Error BodyCollector::tooLarge() const {
    return Error(fmt::format("{}: response body larger than {} bytes", operation_, maxBody_));
}

}  // namespace kolvia::http::detail
