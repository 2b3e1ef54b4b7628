/*
 * Serves files and directory listings over HTTPS on a loopback address, with faults that tests
 * switch on per directory or per file. The constructor makes test certificates, binds, and starts
 * the accept loop on its own thread; every GET goes to Impl::handle, which counts it, copies the
 * matching Directory under the mutex and answers from that copy. Bodies come from disk, a
 * repeating generated pattern or inline text, streamed in 64 KiB pieces through httplib content
 * providers. Optional .sha256 side files are derived from each body, with digests cached. The
 * destructor wakes every pause, stops the server, joins the thread and removes the certificates.
 */
#include "release_server.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "test_ca.h"

namespace kolvia::releaseserver {
namespace {

// Generated content repeats with a prime period, so no power-of-two chunking lines up with it.
constexpr std::size_t patternPeriod = 65521;
constexpr std::size_t chunkSize = 64 * 1024;
constexpr std::int64_t shortBy = 10;

// Built once on first use by a xorshift generator with a fixed seed, so every run and every reader
// of an offset sees the same bytes.
const std::array<char, patternPeriod>& pattern() {
    static const std::array<char, patternPeriod> table = [] {
        std::array<char, patternPeriod> t{};
        std::uint32_t state = 0x9E3779B9u;
        for (char& c : t) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            c = static_cast<char>(state & 0xFF);
        }
        return t;
    }();
    return table;
}

// Copies from the table starting at offset modulo the period and wraps to its start: offset 65520
// with count 3 copies table[65520], then table[0] and table[1].
void fillGenerated(std::int64_t offset, char* out, std::size_t count) {
    const auto& table = pattern();
    std::size_t at = static_cast<std::size_t>(offset) % patternPeriod;
    while (count > 0) {
        const std::size_t n = std::min(count, patternPeriod - at);
        std::memcpy(out, table.data() + at, n);
        out += n;
        count -= n;
        at = 0;
    }
}

// A file on disk shared by a content provider for as long as the answer is being sent.
struct OpenFile {
    std::ifstream in;
    bool isOpen() const { return in.is_open(); }
    // Up to count bytes at offset; 0 when there are none or reading failed.
    std::size_t readAt(std::int64_t offset, char* out, std::size_t count) {
        // clear() resets the eof and fail bits a previous short read left; without it seekg would
        // fail and every later call return 0.
        in.clear();
        if (!in.seekg(offset)) return 0;
        in.read(out, static_cast<std::streamsize>(count));
        return static_cast<std::size_t>(in.gcount());
    }
};

// -1 stands for a missing or unreadable file; serve answers it with 404.
std::int64_t diskSize(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

// The source is chosen in order: a disk path, then a non-negative generatedSize, then inline data.
std::int64_t bodySize(const File& file) {
    if (!file.path.empty()) return diskSize(file.path);
    if (file.generatedSize >= 0) return file.generatedSize;
    return static_cast<std::int64_t>(file.data.size());
}

// Only the text prefix is checked, so any 127.x.y.z passes while "localhost" and "::1" are
// refused.
bool isLoopback(const std::string& address) {
    return address.starts_with("127.");
}

constexpr std::string_view sideSuffix = ".sha256";
constexpr std::size_t hugeSideFileBytes = 5000;

// The correct line is "<hex digest>  <name>\n" with two spaces. Wrong flips only the first hex
// digit between '0' and '1', keeping the length; Huge repeats the correct line until the text
// reaches at least 5000 bytes.
std::string sideFileText(const File& file, const std::string& digest) {
    const std::string line = digest + "  " + file.name + "\n";
    switch (file.checksum) {
        case Checksum::Wrong: {
            std::string wrong = line;
            wrong[0] = wrong[0] == '0' ? '1' : '0';
            return wrong;
        }
        case Checksum::Garbage:
            return "checksums are published on request\n";
        case Checksum::Huge: {
            std::string text;
            while (text.size() < hugeSideFileBytes) text += line;
            return text;
        }
        default:
            return line;
    }
}

}  // namespace

// Hashes the same bytes serve sends, chunk by chunk; a disk read that stops early ends the loop,
// so the digest covers only what was read. SHA-256 gives 32 bytes, written as 64 lowercase hex
// characters.
std::string sha256Hex(const File& file) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("no SHA-256");
    const std::int64_t size = bodySize(file);
    OpenFile open;
    if (!file.path.empty()) open.in.open(file.path, std::ios::binary);
    std::vector<char> buffer(chunkSize);
    for (std::int64_t offset = 0; offset < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(size - offset, chunkSize));
        if (open.isOpen()) {
            n = open.readAt(offset, buffer.data(), n);
            if (n == 0) break;
        } else if (file.generatedSize >= 0) {
            fillGenerated(offset, buffer.data(), n);
        } else {
            std::memcpy(buffer.data(), file.data.data() + offset, n);
        }
        EVP_DigestUpdate(ctx.get(), buffer.data(), n);
        offset += static_cast<std::int64_t>(n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// The same bytes a generated file serves at that offset, e.g. generatedBytes(0, 4) is the first
// four pattern bytes.
std::string generatedBytes(std::int64_t offset, std::size_t count) {
    std::string out(count, '\0');
    fillGenerated(offset, out.data(), count);
    return out;
}

struct ReleaseServer::Impl {
    TestCertificates certs;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    std::atomic<bool> listenEnded = false;
    std::string address;
    int port = 0;

    // mu guards stopping, dirs, counts, digests and total; stopped is signalled by the destructor
    // to cut every pause short.
    mutable std::mutex mu;
    std::condition_variable stopped;
    bool stopping = false;
    std::map<std::string, Directory> dirs;
    // Keyed by the exact request path, so a listing and the files in it are counted apart.
    std::map<std::string, int> counts;
    std::map<std::string, std::string> digests;  // by directory, name and size
    int total = 0;

    // Sleeps for d, or less when the server stops; true when the server is stopping.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mu);
        // A zero or negative delay does not wait but still reports a stop already under way.
        if (d.count() <= 0) return stopping;
        return stopped.wait_for(lock, d, [&] { return stopping; });
    }

    // The path splits at its last '/': "/K/H/a.bin" looks up "/K/H/" and "a.bin", and a path
    // ending in '/' asks for the listing. The Directory is copied under the lock so a concurrent
    // setDirectory or clear cannot change it mid-answer.
    void handle(const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mu);
            ++counts[req.path];
            ++total;
        }
        const std::size_t slash = req.path.rfind('/');
        const std::string dir = req.path.substr(0, slash + 1);
        const std::string name = req.path.substr(slash + 1);
        std::optional<Directory> directory;
        {
            std::lock_guard lock(mu);
            if (auto it = dirs.find(dir); it != dirs.end()) directory = it->second;
        }
        if (!directory) return notFound(res);
        if (name.empty()) return listing(req, res, *directory);
        // A file of that name wins over a side file; directory entries are never served, so asking
        // for one gives 404.
        for (const File& file : directory->files) {
            if (file.name == name && !file.isDir) return serve(res, file);
        }
        for (const File& file : directory->files) {
            if (file.checksum != Checksum::None && !file.isDir && file.name + std::string(sideSuffix) == name) {
                return serveSideFile(res, dir, file);
            }
        }
        notFound(res);
    }

    // Hashing a large generated file takes a while, so each digest is computed once.
    std::string digestOf(const std::string& dir, const File& file) {
        // The size in the key makes a disk file that changed length hash again. Hashing runs
        // outside the lock, so two first requests may both hash and store the same digest.
        const std::string key = dir + file.name + "#" + std::to_string(bodySize(file));
        {
            std::lock_guard lock(mu);
            if (auto it = digests.find(key); it != digests.end()) return it->second;
        }
        std::string digest = sha256Hex(file);
        std::lock_guard lock(mu);
        digests[key] = digest;
        return digest;
    }

    void serveSideFile(httplib::Response& res, const std::string& dir, const File& file) {
        if (file.checksum == Checksum::NotFound) return notFound(res);
        res.set_content(sideFileText(file, digestOf(dir, file)), "text/plain; charset=utf-8");
    }

    static void notFound(httplib::Response& res) {
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    }

    void listing(const httplib::Request& req, httplib::Response& res, const Directory& directory) {
        // Checks run in order: the delay (a stop during it answers 404), NotFound, then Raw
        // whatever the Accept header says. A request without application/json in Accept gets an
        // HTML index, so NotArray affects JSON requests only.
        if (pause(directory.delay)) return notFound(res);
        if (directory.fault == ListingFault::NotFound) return notFound(res);
        if (directory.fault == ListingFault::Raw) return res.set_content(directory.rawListing, "application/json");
        if (req.get_header_value("Accept").find("application/json") == std::string::npos) {
            std::string html = "<pre>\n";
            for (const File& file : directory.files) html += "<a href=\"" + file.name + "\">" + file.name + "</a>\n";
            return res.set_content(html + "</pre>\n", "text/html; charset=utf-8");
        }
        if (directory.fault == ListingFault::NotArray) {
            return res.set_content(R"({"name":"Kolvia","size":0,"is_dir":true})", "application/json");
        }
        nlohmann::ordered_json items = nlohmann::ordered_json::array();
        for (const File& file : directory.files) {
            nlohmann::ordered_json item;
            item["name"] = file.name;
            // listedSize replaces the real size, e.g. listed-size:1K lists 1024 whatever the body;
            // directories list 0.
            if (!file.omitSize) item["size"] = file.listedSize.value_or(file.isDir ? 0 : bodySize(file));
            item["url"] = "./" + file.name;
            item["mod_time"] = "2026-01-01T00:00:00Z";
            item["mode"] = file.isDir ? 2147484141 : 420;
            item["is_dir"] = file.isDir;
            item["is_symlink"] = false;
            items.push_back(item);
            // Every file with any checksum mode, NotFound included, gets a listed side file, so a
            // NotFound side file is listed but answers 404.
            if (file.checksum != Checksum::None && !file.isDir) {
                nlohmann::ordered_json side = item;
                side["name"] = file.name + std::string(sideSuffix);
                side["url"] = "./" + file.name + std::string(sideSuffix);
                // Every digest has the same length, so a stand-in gives the size without hashing the file.
                side["size"] = sideFileText(file, std::string(64, '0')).size();
                items.push_back(side);
            }
        }
        res.set_content(items.dump(), "application/json");
    }

    void serve(httplib::Response& res, const File& file) {
        // A stalling answer uses its delay for the stall itself.
        if (file.fault != FileFault::Stall && pause(file.delay)) return notFound(res);
        if (file.fault == FileFault::NotFound) return notFound(res);
        const std::int64_t size = bodySize(file);
        if (size < 0) return notFound(res);

        // Shared so that every copy of produce, held by provider lambdas that outlive this call,
        // reads the same open stream.
        auto open = std::make_shared<OpenFile>();
        if (!file.path.empty()) {
            open->in.open(file.path, std::ios::binary);
            if (!open->isOpen()) return notFound(res);
        }
        // Produces up to count bytes of the body at offset into sink; false when the connection is gone.
        // One answer's provider runs on one thread at a time, so one buffer serves all its calls.
        auto buffer = std::make_shared<std::vector<char>>(chunkSize);
        // file is captured by value because the Directory copy it comes from ends with handle; the
        // providers keep offset below the body length, so inline data is read in range.
        auto produce = [file, open, buffer](std::int64_t offset, std::size_t count, httplib::DataSink& sink) {
            std::size_t n = std::min(count, buffer->size());
            if (open->isOpen()) {
                n = open->readAt(offset, buffer->data(), n);
                // n == 0 means the disk file ended or failed before the declared length; returning
                // false makes httplib drop the connection.
                if (n == 0) return false;
            } else if (file.generatedSize >= 0) {
                fillGenerated(offset, buffer->data(), n);
            } else {
                std::memcpy(buffer->data(), file.data.data() + offset, n);
            }
            return sink.write(buffer->data(), n);
        };

        const std::string type = "application/octet-stream";
        const auto length = static_cast<std::size_t>(size);
        switch (file.fault) {
            case FileFault::ShortBody: {
                // A 100-byte body declares 100 but sends 90 and drops; a body of 10 bytes or fewer
                // sends nothing.
                const std::size_t stopAt = length > shortBy ? length - shortBy : 0;
                res.set_content_provider(
                    length, type, [produce, stopAt](std::size_t offset, std::size_t count, httplib::DataSink& sink) {
                        // Returning false drops the connection, leaving the declared length unmet.
                        if (offset >= stopAt) return false;
                        return produce(static_cast<std::int64_t>(offset), std::min(count, stopAt - offset), sink);
                    });
                return;
            }
            case FileFault::NoLength:
                // No length is declared; chunks go out until offset reaches the body size, then
                // done() ends the chunked stream.
                res.set_chunked_content_provider(type, [produce, length](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= length) {
                        sink.done();
                        return true;
                    }
                    return produce(static_cast<std::int64_t>(offset), length - offset, sink);
                });
                return;
            case FileFault::Stall: {
                // Sends the first half, e.g. 500 of 1000 bytes, then waits the file's delay (60 s
                // when none is set) or until a stop, and drops the connection.
                const std::size_t half = length / 2;
                const auto delay = file.delay.count() > 0 ? file.delay : std::chrono::milliseconds(60000);
                res.set_content_provider(
                    length, type,
                    [this, produce, half, delay](std::size_t offset, std::size_t count, httplib::DataSink& sink) {
                        if (offset >= half) {
                            pause(delay);
                            return false;
                        }
                        return produce(static_cast<std::int64_t>(offset), std::min(count, half - offset), sink);
                    });
                return;
            }
            default:
                res.set_content_provider(length, type,
                                         [produce](std::size_t offset, std::size_t count, httplib::DataSink& sink) {
                                             return produce(static_cast<std::int64_t>(offset), count, sink);
                                         });
        }
    }
};

// The address is checked before any certificate exists; each failure after that removes the
// certificates itself, since a throwing constructor runs no destructor.
ReleaseServer::ReleaseServer(Options options) : impl_(std::make_unique<Impl>()) {
    if (!isLoopback(options.address)) {
        throw std::invalid_argument("release server: " + options.address + " is not a loopback address");
    }
    impl_->address = options.address;
    impl_->certs = makeTestCertificates(options.address, options.names);
    auto& server = impl_->server;
    server = std::make_unique<httplib::SSLServer>(impl_->certs.certFile.c_str(), impl_->certs.keyFile.c_str());
    if (!server->is_valid()) {
        removeCertificates(impl_->certs);
        throw std::runtime_error("release server: TLS set-up failed");
    }
    // Short keep-alive so that stopping does not wait on a client's idle connection.
    server->set_keep_alive_timeout(1);
    // Every GET path reaches handle through the Impl pointer, which lives until the destructor has
    // joined the thread.
    server->Get(R"(/.*)",
                [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); });
    // Port 0 takes any free port, which bind_to_any_port returns (not positive on failure); a
    // fixed port that cannot be bound gives -1.
    if (options.port == 0) {
        impl_->port = server->bind_to_any_port(options.address);
    } else if (server->bind_to_port(options.address, options.port)) {
        impl_->port = options.port;
    } else {
        impl_->port = -1;
    }
    if (impl_->port <= 0) {
        removeCertificates(impl_->certs);
        throw std::runtime_error("release server: cannot listen on " + options.address + ":" +
                                 std::to_string(options.port));
    }
    // listenEnded lets the wait below tell a loop that ended at once from one still starting.
    impl_->thread = std::thread([impl = impl_.get()] {
        impl->server->listen_after_bind();
        impl->listenEnded = true;
    });
    // stop() does nothing until the accept loop runs, so a server stopped right after starting would never end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server->is_running() && !impl_->listenEnded) {
        if (std::chrono::steady_clock::now() > until) {
            // The thread cannot be stopped or joined safely now; a test fixture may just give up.
            std::fputs("release server: the accept loop did not start within 30 s\n", stderr);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The loop ended without running, so the thread has finished and joins at once.
    if (!server->is_running()) {
        impl_->thread.join();
        removeCertificates(impl_->certs);
        throw std::runtime_error("release server: the accept loop ended at once");
    }
}

// stopping is set and every pause woken first, so stalled and delayed answers return without
// waiting out their delays; then the server stops, the accept thread is joined and the
// certificates removed.
ReleaseServer::~ReleaseServer() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->stopped.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    removeCertificates(impl_->certs);
}

int ReleaseServer::port() const {
    return impl_->port;
}
std::string ReleaseServer::host() const {
    // By name where the name reaches the server: TLS clients match it against the certificate's DNS name, and
    // Windows' Schannel matches no IP-address names at all.
    const std::string name = impl_->address == "127.0.0.1" ? "localhost" : impl_->address;
    return name + ":" + std::to_string(impl_->port);
}
std::string ReleaseServer::origin() const {
    return "https://" + host();
}
const std::string& ReleaseServer::caFile() const {
    return impl_->certs.caFile;
}

// Creates the directory when absent and appends without checking names; of two entries with one
// name, the first is served.
void ReleaseServer::addFile(const std::string& dir, File file) {
    std::lock_guard lock(impl_->mu);
    impl_->dirs[dir].files.push_back(std::move(file));
}

void ReleaseServer::setDirectory(const std::string& dir, Directory directory) {
    std::lock_guard lock(impl_->mu);
    impl_->dirs[dir] = std::move(directory);
}

// Creates the directory when absent; rawListing is sent only while fault is Raw.
void ReleaseServer::setListingFault(const std::string& dir, ListingFault fault, std::string rawListing) {
    std::lock_guard lock(impl_->mu);
    Directory& directory = impl_->dirs[dir];
    directory.fault = fault;
    directory.rawListing = std::move(rawListing);
}

void ReleaseServer::setListingDelay(const std::string& dir, std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mu);
    impl_->dirs[dir].delay = delay;
}

// Dropping the digests makes files re-added with the same name and size hash afresh.
void ReleaseServer::clear() {
    std::lock_guard lock(impl_->mu);
    impl_->dirs.clear();
    impl_->counts.clear();
    impl_->digests.clear();
    impl_->total = 0;
}

// 0 for a path never requested; paths count exactly as the client sent them.
int ReleaseServer::requestCount(const std::string& path) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->counts.find(path);
    return it == impl_->counts.end() ? 0 : it->second;
}

int ReleaseServer::totalRequests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->total;
}

}  // namespace kolvia::releaseserver
