#pragma once
// The one way into libcurl: include this header instead of <curl/curl.h>. It owns the library's global set-up,
// gives every libcurl handle exactly one owner, and turns libcurl's result codes into our errors.

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"

namespace kolvia::http::curl {

// Runs curl_global_init once per process (the handle constructors below call it). Never cleaned up: other
// threads may still hold handles while static destructors run.
Status ensureGlobalInit();

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Result<EasyHandle> newEasy();
Result<MultiHandle> newMulti();

// Appends one line to a header list; the list takes a copy of the text.
Status append(Slist& list, const std::string& line);

// A share handle that lets the transfers of many threads reuse each other's DNS answers and TLS sessions. libcurl
// asks for one lock per kind of shared data, so each kind has its own mutex. Connections are not shared here:
// libcurl does not support a connection cache shared by concurrent threads, so each multi handle keeps its own.
class Share {
public:
    static Result<std::unique_ptr<Share>> create();
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    CURLSH* get() const { return handle_; }

private:
    Share() = default;
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);

    CURLSH* handle_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// The scheme ("http"), the host ("127.0.0.1") and the port ("80", the scheme's default when the URL names none)
// of an absolute URL, as libcurl parses them; lower case.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
};
Result<UrlParts> parseUrl(const std::string& url);

// The reason libcurl gives for a failed transfer: the error buffer's text when it has one, else the code's name.
// For a refused or unreachable connection the system's reason (osErrno, CURLINFO_OS_ERRNO) replaces libcurl's
// vaguer "after N ms: Couldn't connect to server".
std::string reason(CURLcode code, const char* errorBuffer, long osErrno = 0);

// An error for a failed libcurl call while setting a transfer up.
Error setupError(std::string_view what, CURLcode code);
Error setupError(std::string_view what, CURLMcode code);
Error setupError(std::string_view what, CURLSHcode code);

// The option's name for error messages ("CURLOPT_PROXY"), or its number when unknown.
std::string optionName(CURLoption option);

// curl_easy_setopt that reports failure as an error naming the option. libcurl reads the value as a long, a
// curl_off_t (the same type on Linux, a wider one on Windows) or a pointer, so nothing else may be passed.
template <typename T>
Status setopt(CURL* easy, CURLoption option, T value) {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>,
                  "libcurl options take long, curl_off_t or pointer values");
    if (const CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK) {
        return std::unexpected(setupError(optionName(option), code));
    }
    return {};
}

}  // namespace kolvia::http::curl
