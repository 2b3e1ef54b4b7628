#pragma once
// The blocking Client's connection reuse. libcurl does not support one connection cache shared by concurrent
// threads, so each multi handle here keeps its own, and one transfer at a time takes a handle for itself: it
// runs on the caller's thread through that handle and gives it back when it ends. Sequential requests thus find
// their connection again, and concurrent ones each use their own, without any connection crossing threads while
// it is in use. Internal to core/http.

#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/http/curl_gate.h"

namespace kolvia::http::detail {

class MultiPool {
public:
    // A multi handle for one transfer's sole use; it goes back to the pool when the lease ends.
    class Lease {
    public:
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        CURLM* get() const { return entry_.multi.get(); }
        // The handle is in an unknown state: close it with its connections instead of giving it back.
        void discard() { discarded_ = true; }

    private:
        friend class MultiPool;
        struct Entry {
            curl::MultiHandle multi;
            // Where its cached connections go, most recent first; a guess, as libcurl may close them any time.
            std::vector<std::string> origins;
        };
        Lease(MultiPool& pool, Entry entry, std::string origin)
            : pool_(&pool), entry_(std::move(entry)), origin_(std::move(origin)) {}

        MultiPool* pool_;
        Entry entry_;
        std::string origin_;
        bool discarded_ = false;
    };

    MultiPool() = default;
    MultiPool(const MultiPool&) = delete;
    MultiPool& operator=(const MultiPool&) = delete;

    // A handle for a transfer to origin ("http://host:port"): preferably one that recently held a connection
    // there, else the one given back last, else a new one.
    Result<Lease> take(const std::string& origin);

private:
    void giveBack(Lease::Entry entry, const std::string& origin);

    std::mutex mu_;
    // Handles not in use, the one given back last at the end.
    std::vector<Lease::Entry> idle_;
};

}  // namespace kolvia::http::detail
