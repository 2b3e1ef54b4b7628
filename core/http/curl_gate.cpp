/*
 * Wraps the libcurl calls the HTTP code needs, so that each failure comes back as a Result error
 * instead of a raw code. The handle constructors first run the process-wide initialisation, then
 * create the handle and turn a null into an error. Share builds a share handle whose lock
 * callbacks find their mutexes through a user-data pointer to the Share itself, so the Share must
 * keep its heap address for as long as libcurl may lock. parseUrl, reason, setupError and
 * optionName turn libcurl's parse results and codes into lower-case parts and readable messages.
 */
#include "core/http/curl_gate.h"

#include <cctype>
#include <system_error>

namespace kolvia::http::curl {

Status ensureGlobalInit() {
    // A function-local static is initialised once even when threads race to it, so later calls
    // only read the stored code. A failed initialisation is therefore reported on every call and
    // never retried.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) return std::unexpected(setupError("curl_global_init", result));
    return {};
}

Result<EasyHandle> newEasy() {
    TRY(ensureGlobalInit());
    EasyHandle handle(curl_easy_init());
    if (!handle) return fail("curl_easy_init failed");
    return handle;
}

Result<MultiHandle> newMulti() {
    TRY(ensureGlobalInit());
    MultiHandle handle(curl_multi_init());
    if (!handle) return fail("curl_multi_init failed");
    return handle;
}

Status append(Slist& list, const std::string& line) {
    // curl_slist_append returns the list's head, which is the new node when the list was empty, or
    // null on failure.
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (longer == nullptr) return fail("curl_slist_append failed");
    // On success the list's head stays the same unless the list was empty.
    (void)list.release();
    // The old head is released first because reset would otherwise free it with
    // curl_slist_free_all, and with it the whole list that longer still points into.
    list.reset(longer);
    return {};
}

Result<std::unique_ptr<Share>> Share::create() {
    TRY(ensureGlobalInit());
    // This uses new rather than make_unique because the constructor is private.
    std::unique_ptr<Share> share(new Share());
    share->handle_ = curl_share_init();
    if (share->handle_ == nullptr) return fail("curl_share_init failed");
    auto set = [&](CURLSHoption option, auto value) -> Status {
        if (const CURLSHcode code = curl_share_setopt(share->handle_, option, value); code != CURLSHE_OK) {
            return std::unexpected(setupError("curl_share_setopt", code));
        }
        return {};
    };
    TRY(set(CURLSHOPT_LOCKFUNC, &Share::lock));
    TRY(set(CURLSHOPT_UNLOCKFUNC, &Share::unlock));
    // The lock callbacks get this pointer back and cast it to Share. The Share lives on the heap
    // under the unique_ptr, so returning the unique_ptr keeps the address valid.
    TRY(set(CURLSHOPT_USERDATA, static_cast<void*>(share.get())));
    TRY(set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS));
    TRY(set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION));
    return share;
}

Share::~Share() {
    // Every easy handle that used the share is gone by now: transfers end before their client does.
    if (handle_ != nullptr) curl_share_cleanup(handle_);
}

void Share::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // The mutex is chosen by the kind of data, so a DNS lookup and a TLS session lookup never wait
    // for each other. The access kind is ignored, so two readers also exclude each other.
    static_cast<Share*>(self)->mutexes_.at(static_cast<std::size_t>(data)).lock();
}

void Share::unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutexes_.at(static_cast<std::size_t>(data)).unlock();
}

Result<UrlParts> parseUrl(const std::string& url) {
    TRY(ensureGlobalInit());
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) return fail("curl_url failed");
    if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
        return fail("{}", curl_url_strerror(code));
    }
    auto part = [&](CURLUPart which, unsigned int flags = 0) -> Result<std::string> {
        char* text = nullptr;
        if (const CURLUcode code = curl_url_get(handle.get(), which, &text, flags); code != CURLUE_OK) {
            return fail("{}", curl_url_strerror(code));
        }
        std::string copy(text);
        curl_free(text);
        for (char& c : copy) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return copy;
    };
    UrlParts parts;
    parts.scheme = TRY(part(CURLUPART_SCHEME));
    parts.host = TRY(part(CURLUPART_HOST));
    parts.port = TRY(part(CURLUPART_PORT, CURLU_DEFAULT_PORT));
    return parts;
}

std::string reason(CURLcode code, const char* errorBuffer, long osErrno) {
    std::string text = errorBuffer != nullptr ? errorBuffer : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) text = curl_easy_strerror(code);
    if (code == CURLE_COULDNT_CONNECT && osErrno != 0 && text.starts_with("Failed to connect to ")) {
        // "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"
        const auto after = text.rfind(" after ");
        // Searching from the position of after keeps an earlier " ms: " out of the match. If
        // either piece is missing, the text stays as it is.
        const auto ms = text.find(" ms: ", after == std::string::npos ? 0 : after);
        if (after != std::string::npos && ms != std::string::npos) {
            text = fmt::format("{}: {}", text.substr(0, after),
                               std::generic_category().message(static_cast<int>(osErrno)));
        }
    }
    return text;
}

Error setupError(std::string_view what, CURLcode code) {
    // Each libcurl code type has its own strerror, hence one overload per type.
    return Error(fmt::format("{}: {}", what, curl_easy_strerror(code)));
}

Error setupError(std::string_view what, CURLMcode code) {
    return Error(fmt::format("{}: {}", what, curl_multi_strerror(code)));
}

Error setupError(std::string_view what, CURLSHcode code) {
    return Error(fmt::format("{}: {}", what, curl_share_strerror(code)));
}

std::string optionName(CURLoption option) {
    if (const curl_easyoption* known = curl_easy_option_by_id(option); known != nullptr && known->name != nullptr) {
        // libcurl's option table stores names without the prefix, for example "PROXY".
        return fmt::format("CURLOPT_{}", known->name);
    }
    return fmt::format("curl option {}", static_cast<int>(option));
}

}  // namespace kolvia::http::curl
