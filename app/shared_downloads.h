#pragma once
// Each release downloaded once however many updates need it: the first update to ask downloads it through the
// release cache; the others wait for that download, see its progress and share its result.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/http/client.h"
#include "core/progress.h"
#include "releases/cache.h"
#include "releases/release.h"

namespace kolvia::app {

class SharedDownloads {
public:
    SharedDownloads(releases::Cache& cache, const http::Client& client) : cache_(cache), client_(client) {}
    SharedDownloads(const SharedDownloads&) = delete;
    SharedDownloads& operator=(const SharedDownloads&) = delete;

    // The path of the cached copy of release, or the error of its one download. onProgress receives the
    // download's fraction, whoever runs it. Every caller must pass the same ctx: a waiting caller ends when the
    // download does, and a cancellation ends the download.
    Result<std::string> get(const Context& ctx, const releases::Release& release, const Progress& onProgress);

    // How many downloads were started.
    std::size_t downloads() const;

private:
    struct Slot;

    releases::Cache& cache_;
    const http::Client& client_;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Slot>> slots_;  // by release name
};

}  // namespace kolvia::app
