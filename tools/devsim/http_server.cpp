/*
 * Serves a simulated device's HTTP port with cpp-httplib. bind reserves the address, picking a
 * free port when given 0. serve then attaches the DeviceState, installs the routes and runs the
 * listen loop on its own thread, waiting until it is up. stop triggers the StopSignal, which cuts
 * short any fault sleep, stops httplib and joins the thread; the destructor does the same. A
 * pre-routing handler hides multipart content types from httplib, so the upload handlers stream
 * the raw body into an UploadFile themselves. "/api" records each JSON-RPC call and asks the
 * DeviceState for the answer, and apply_fault swaps a finished answer for the configured HTTP
 * fault.
 */
#include "devsim/http_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "devsim/hostile.h"
#include "devsim/listener.h"
#include "devsim/multipart.h"
#include "devsim/upload_store.h"

namespace kolvia::devsim {

using nlohmann::json;

namespace {

// httplib would parse a multipart body itself and hide its bytes; the upload endpoints read the form
// themselves, so the real content type travels under this name past httplib's dispatch.
constexpr const char* kOriginalContentType = "X-Devsim-Content-Type";

// A sequential scan reuses a connection within milliseconds; a short keep-alive lets a stop finish soon.
constexpr time_t kKeepAliveSeconds = 2;
constexpr time_t kReadTimeoutSeconds = 10;
// At most this many requests are served at once, so a request held for kSilentHold occupies one
// worker the whole time.
constexpr std::size_t kWorkerThreads = 4;
// How long a request that the device stays silent on is held before the server gives up on it.
constexpr std::chrono::minutes kSilentHold{10};

// Picks how the upload's answer is built: LumoxForm starts the update, and HalvoImage may add the
// hostname.
enum class Endpoint { LumoxForm, HalvoForm, HalvoBundle, HalvoImage };

struct EndpointInfo {
    const char* path;
    Endpoint endpoint;
    DeviceType type;
    bool form;
};

// Every path is registered for every device. handle_upload answers 404 when `type` is not the
// device's own, and `form` chooses a multipart body over a raw body named by the "filename" query
// parameter.
constexpr EndpointInfo kEndpoints[] = {
    {"/upload/upgrade", Endpoint::LumoxForm, DeviceType::Lumox, true},
    {"/upload_update", Endpoint::HalvoForm, DeviceType::Halvo, true},
    {"/upload_bundle", Endpoint::HalvoBundle, DeviceType::Halvo, false},
    {"/upload_image", Endpoint::HalvoImage, DeviceType::Halvo, false},
};

bool iequals(std::string_view a, std::string_view b) {
    // Each byte is cast to unsigned char before tolower, as tolower requires; header names are
    // compared case-insensitively, as HTTP treats them.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

void set_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// A body of exactly `size` bytes: the normal answer object with a long "padding" member, streamed so
// that even a gigabyte costs no memory.
void set_huge(httplib::Response& res, const json& normal, std::size_t size) {
    // The head is the normal object's JSON minus its closing brace, so the padding member can
    // follow. A non-object or empty answer becomes "{" with padding as its only member. For
    // {"a":1} the head is 18 bytes, the tail 2, and size 100 leaves 80 padding bytes.
    std::string head = normal.is_object() && !normal.empty() ? normal.dump() : std::string("{}");
    head.pop_back();
    head += normal.is_object() && !normal.empty() ? ",\"padding\":\"" : "\"padding\":\"";
    const std::string tail = "\"}";
    // When size cannot hold the head and tail, the padding is zero and the body is longer than
    // size.
    const std::size_t padding = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
    const std::size_t total = head.size() + padding + tail.size();
    res.status = 200;
    // httplib calls the provider again from the new offset until `total` bytes have gone out. Each
    // call writes from one region only, and padding at most 64 KiB from a shared buffer, so memory
    // does not grow with size.
    res.set_content_provider(total, "application/json",
                             [head, tail, padding](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 static const std::string xs(64 * 1024, 'x');
                                 std::size_t n = 0;
                                 if (offset < head.size()) {
                                     n = std::min(length, head.size() - offset);
                                     return sink.write(head.data() + offset, n);
                                 }
                                 if (offset < head.size() + padding) {
                                     n = std::min({length, head.size() + padding - offset, xs.size()});
                                     return sink.write(xs.data(), n);
                                 }
                                 // Offset within the tail, once head and padding have been passed.
                                 const std::size_t at = offset - head.size() - padding;
                                 n = std::min(length, tail.size() - at);
                                 return sink.write(tail.data() + at, n);
                             });
}

// Page served at GET "/"; any field the device lacks shows "-".
std::string status_page(const DeviceState& state) {
    const auto& c = state.config();
    return fmt::format(
        "<!doctype html><html><head><title>Kolvia {0}</title></head><body>"
        "<h1>Kolvia {0}</h1><p>Simulated device at {1}</p><ul><li>MAC {2}</li>"
        "<li>Version {3}</li><li>Hostname {4}</li></ul></body></html>\n",
        to_string(c.type), c.ip, c.mac.value_or("-"), state.version().value_or("-"), c.hostname.value_or("-"));
}

}  // namespace

// state_ptr is set by serve before any route exists, so handlers never see it null. stop is the
// signal that fault sleeps wait on, so a shutdown ends them early.
struct HttpServer::Impl {
    DeviceState* state_ptr = nullptr;
    httplib::Server server;
    StopSignal stop;
    std::thread thread;
    std::uint16_t port = 0;

    DeviceState& state_ref() { return *state_ptr; }

    // Applies the device's HTTP fault to an answer that is ready; true when the fault took the answer over.
    bool apply_fault(httplib::Response& res, const std::string& target, const json& normal, bool rpc,
                     const json& rpc_id) {
        // applies_to decides by `target`, which is an endpoint path or, for "/api", possibly a
        // method name.
        const Fault& fault = state_ref().config().http_fault;
        if (fault.kind == FaultKind::None || !fault.applies_to(target)) return false;
        switch (fault.kind) {
            // The sleep delays the normal answer, which the caller then sends; a stop ends the
            // sleep early.
            case FaultKind::Slow:
                stop.sleep_for(fault.delay);
                return false;
            case FaultKind::Silent:
            case FaultKind::Reset:
                // Only reached with "only" set; a whole silent or resetting port never gets here. Hold the request.
                stop.sleep_for(kSilentHold);
                // If the hold ends, whether by timeout or by a stop, the client gets a 504 with no
                // body.
                res.status = 504;
                return true;
            case FaultKind::Garbage:
                res.status = 200;
                res.set_content("<html><body><h1>It works!</h1></body></html>\n", "text/html");
                return true;
            case FaultKind::Empty:
                res.status = 200;
                res.set_content("", "application/json");
                return true;
            case FaultKind::Error500:
                // A JSON-RPC caller gets an error frame carrying its own id; an upload gets a
                // plain error object.
                if (rpc) {
                    set_json(res, 500,
                             json{{"jsonrpc", "2.0"},
                                  {"id", rpc_id},
                                  {"error", {{"code", -32603}, {"message", "Internal error"}}}});
                } else {
                    set_json(res, 500, json{{"error", "disk full"}});
                }
                return true;
            case FaultKind::Huge:
                set_huge(res, normal, fault.huge_bytes);
                return true;
            case FaultKind::Deep:
            case FaultKind::Amplify:
            case FaultKind::Latin1:
            case FaultKind::ForgedLog: {
                const HostileAnswer answer = hostile_answer(fault.kind, normal, rpc, rpc_id);
                res.status = answer.status;
                res.set_content(answer.body, "application/json");
                return true;
            }
            // False leaves the normal answer to the caller.
            case FaultKind::Split:
            case FaultKind::Hold:
            case FaultKind::None:
            // Faults of the probe port, or below HTTP, which a port of their own serves (raw_http.h).
            case FaultKind::Truncated:
            case FaultKind::Endless:
            case FaultKind::Unended:
            case FaultKind::WrongLength:
            case FaultKind::ResetMidway:
            case FaultKind::LongLine:
                return false;
        }
        // Reached only for a value outside the enumerators.
        return false;
    }

    void handle_api(const httplib::Request& req, httplib::Response& res) {
        RpcCall call{"", nullptr, req.body, req.get_header_value("Content-Type")};
        // allow_exceptions is false, so a bad body yields a discarded value rather than a throw.
        json request = json::parse(req.body, nullptr, false);
        if (request.is_discarded()) {
            // A call is recorded even when its body is not JSON, with an empty method.
            state_ref().record(call);
            state_ref().log("POST /api: not JSON");
            set_json(
                res, 200,
                json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}});
            return;
        }
        // Only an object request supplies method and params; an array or scalar is recorded with
        // neither.
        if (request.is_object()) {
            if (auto m = request.find("method"); m != request.end() && m->is_string())
                call.method = m->get<std::string>();
            if (auto p = request.find("params"); p != request.end()) call.params = *p;
        }
        state_ref().record(call);
        const json id = request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
        const Fault& fault = state_ref().config().http_fault;
        // When the fault's "only" names "/api" it matches every call; otherwise it is matched on
        // the method name, so one RPC method can be faulted alone.
        const std::string target = fault.only.contains("/api") ? std::string("/api") : call.method;
        const bool faulted = fault.kind != FaultKind::None && fault.applies_to(target);
        // A device that fails the request does not run the method: an "offlineUpdate" answered with a 500 or
        // never answered starts nothing. Slow and huge answers do run it (after the delay, for a slow one).
        const bool runs = !faulted || fault.kind == FaultKind::Slow || fault.kind == FaultKind::Huge ||
                          fault.kind == FaultKind::Split || fault.kind == FaultKind::Latin1;
        // The delay comes before the method runs, so its effect on the device is delayed too.
        if (faulted && fault.kind == FaultKind::Slow) stop.sleep_for(fault.delay);
        // rpc_delay applies to every call, faulted or not, after any fault delay.
        if (state_ref().config().rpc_delay.count() > 0) stop.sleep_for(state_ref().config().rpc_delay);
        RpcAnswer answer = runs ? state_ref().answer(request) : RpcAnswer{};
        // Slow is left out because apply_fault would sleep a second time. When apply_fault returns
        // false, as for Split, the normal answer is sent.
        if (!faulted || fault.kind == FaultKind::Slow || !apply_fault(res, target, answer.body, true, id)) {
            set_json(res, answer.status, answer.body);
        }
        // "?" stands for a call without a method.
        state_ref().log(fmt::format("POST /api {} -> {}", call.method.empty() ? "?" : call.method, res.status));
    }

    void handle_upload(const EndpointInfo& ep, const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) {
        // Reads and discards the rest of the body, so the whole request is consumed before the
        // answer goes out.
        auto drain = [&] { reader([](const char*, std::size_t) { return true; }); };
        // Another device type's endpoint answers like a server without that route, and nothing is
        // recorded.
        if (state_ref().config().type != ep.type) {
            drain();
            res.status = 404;
            res.set_content("404 page not found\n", "text/plain");
            return;
        }
        UploadRecord rec;
        rec.path = ep.path;
        rec.query_filename = req.get_param_value("filename");
        // A multipart request's real type was moved to kOriginalContentType by the pre-routing
        // handler.
        rec.content_type = req.has_header(kOriginalContentType) ? req.get_header_value(kOriginalContentType)
                                                                : req.get_header_value("Content-Type");
        // Left unset when the client declares no length.
        if (req.has_header("Content-Length"))
            rec.content_length = req.get_header_value<std::uint64_t>("Content-Length");

        // Records the upload with its reason, logs it and answers with a JSON error; every caller
        // has consumed the body first.
        auto refuse = [&](int status, std::string why) {
            rec.error = why;
            state_ref().log(fmt::format("POST {}: refused: {}", ep.path, why));
            state_ref().record(rec);
            set_json(res, status, json{{"error", std::move(why)}});
        };

        // Stays empty until a file part or the raw upload creates the file, so rec.size is 0 for a
        // form without one.
        std::optional<UploadFile> file;
        std::string name;
        std::string failure;
        bool received = false;
        if (ep.form) {
            auto boundary = multipart_boundary(rec.content_type);
            if (!boundary) {
                drain();
                return refuse(400, boundary.error());
            }
            // The first callback checks that the field is named "file", then derives the stored
            // name and creates the upload file; its error becomes the failure. The second writes
            // the part's data and reports false when no file exists or the write fails.
            MultipartReader form(
                *boundary,
                [&]() -> Expected<void> {
                    if (form.field_name() != "file") return std::unexpected("the form has no \"file\" field");
                    name = stored_name(form.filename().value_or(""));
                    if (name.empty()) return std::unexpected("the form's file has no name");
                    auto created = UploadFile::create(state_ref().store_dir(), name);
                    if (!created) return std::unexpected(created.error());
                    file.emplace(std::move(*created));
                    return {};
                },
                [&](std::string_view data) { return file && file->write(data); });
            // The reader returns false when the body ends before its declared length, and
            // `received` then stays false.
            received = reader([&](const char* data, std::size_t n) {
                if (failure.empty()) {
                    if (auto fed = form.feed({data, n}); !fed) failure = fed.error();
                }
                return true;  // keep reading after a failure, so the client gets to see the answer
            });
            // The form's end is checked only for a complete body with no earlier failure.
            if (received && failure.empty()) {
                if (auto done = form.finish(); !done) failure = done.error();
            }
            // Recorded even after a failure, so tests can see what the client sent.
            rec.part_headers = form.header_lines();
            rec.form_filename = form.filename().value_or("");
        } else {
            // The raw upload's name comes only from the query. The file is created before reading,
            // so each chunk goes straight to disk.
            name = stored_name(rec.query_filename);
            if (name.empty()) {
                drain();
                return refuse(400, "missing filename");
            }
            auto created = UploadFile::create(state_ref().store_dir(), name);
            if (!created) {
                drain();
                return refuse(500, created.error());
            }
            file.emplace(std::move(*created));
            received = reader([&](const char* data, std::size_t n) {
                // After the first failed write the rest is still read but no longer written.
                if (failure.empty() && !file->write({data, n})) failure = "writing the upload failed";
                return true;
            });
        }
        rec.size = file ? file->size() : 0;
        if (!received) {
            // The client went away or sent less than it declared; nobody is left to answer.
            rec.error = "the upload ended early";
            state_ref().log(fmt::format("POST {}: {} after {} bytes", ep.path, rec.error, rec.size));
            state_ref().record(rec);
            return;
        }
        // Form and write failures, including a failed disk write, are answered with 400.
        if (!failure.empty()) return refuse(400, failure);
        const Fault& fault = state_ref().config().http_fault;
        if (fault.kind == FaultKind::Error500 && fault.applies_to(ep.path)) {
            // A device out of space keeps nothing; the temporary file goes with `file`.
            return refuse(500, "disk full");
        }
        // Moves the finished file into the store; nothing is recorded as stored until this
        // succeeds.
        auto stored = file->commit();
        if (!stored) return refuse(500, stored.error());
        rec.stored = *stored;
        rec.complete = true;
        state_ref().record(rec);
        state_ref().log(fmt::format("POST {}: stored {} ({} bytes)", ep.path, name, rec.size));

        json answer;
        if (ep.endpoint == Endpoint::LumoxForm) {
            // A Lumox installs on its own once the upload is complete.
            state_ref().apply_update(name);
            answer = json{{"status", "ok"}, {"message", "update started"}};
        } else {
            const bool image = ep.endpoint == Endpoint::HalvoImage;
            const auto& hostname = state_ref().config().hostname;
            // upload_answer shapes the Halvo answer. Normal gives the filename, plus the hostname
            // for image uploads when one is configured. NoFilename gives only the hostname, and
            // NoHostname only the filename.
            answer = json::object();
            switch (state_ref().config().upload_answer) {
                case UploadAnswer::Normal:
                    answer["filename"] = name;
                    if (image && hostname) answer["hostname"] = *hostname;
                    break;
                case UploadAnswer::NoFilename:
                    if (hostname) answer["hostname"] = *hostname;
                    break;
                case UploadAnswer::NoHostname:
                    answer["filename"] = name;
                    break;
            }
        }
        // rpc is false, so a content fault replaces the whole answer rather than a "result".
        if (!apply_fault(res, ep.path, answer, false, nullptr)) set_json(res, 200, answer);
    }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
    stop();
}

std::uint16_t HttpServer::port() const {
    return impl_->port;
}

void HttpServer::request_stop() {
    // No thread means serve never ran. A triggered signal means a stop was already requested.
    if (!impl_->thread.joinable() || impl_->stop.stopped()) return;  // httplib's stop() must run once only
    // Triggered first, so handlers sleeping on a fault wake before httplib waits for them.
    impl_->stop.trigger();
    impl_->server.stop();
}

void HttpServer::stop() {
    request_stop();
    // Waits until the listen loop has returned.
    if (impl_->thread.joinable()) impl_->thread.join();
}

Expected<std::unique_ptr<HttpServer>> HttpServer::bind(const std::string& ip, std::uint16_t port) {
    auto impl = std::make_unique<Impl>();
    auto& svr = impl->server;
    if (port == 0) {
        // httplib returns the port that the system chose, or a value of 0 or below on failure.
        int bound = svr.bind_to_any_port(ip);
        if (bound <= 0) return std::unexpected(fmt::format("HTTP server: cannot listen on {} (any port)", ip));
        impl->port = static_cast<std::uint16_t>(bound);
    } else {
        if (!svr.bind_to_port(ip, port)) {
            return std::unexpected(
                fmt::format("HTTP server: cannot listen on {}:{} (in use, or not a local address?)", ip, port));
        }
        impl->port = port;
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

// Must follow bind and run once, and `state` must outlive the server, since every handler reaches
// it through state_ptr.
void HttpServer::serve(DeviceState& state) {
    Impl* self = impl_.get();
    self->state_ptr = &state;
    auto& svr = self->server;
    // httplib calls this factory to build its worker pool, sized by kWorkerThreads.
    svr.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    svr.set_tcp_nodelay(true);
    svr.set_keep_alive_timeout(kKeepAliveSeconds);
    svr.set_read_timeout(kReadTimeoutSeconds, 0);

    // Removes every Content-Type header whatever its case, keeps the original under its own name
    // and declares the body as octet-stream, so httplib leaves the multipart body unparsed.
    // Unhandled lets normal routing go on.
    svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        if (req.is_multipart_form_data()) {
            // httplib hands handlers a const request, but the object itself is not const.
            auto& headers = const_cast<httplib::Headers&>(req.headers);
            const std::string original = req.get_header_value("Content-Type");
            for (auto it = headers.begin(); it != headers.end();) {
                it = iequals(it->first, "Content-Type") ? headers.erase(it) : std::next(it);
            }
            headers.emplace(kOriginalContentType, original);
            headers.emplace("Content-Type", "application/octet-stream");
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    svr.Get("/", [self](const httplib::Request&, httplib::Response& res) {
        res.set_content(status_page(self->state_ref()), "text/html; charset=utf-8");
    });
    svr.Post("/api", [self](const httplib::Request& req, httplib::Response& res) { self->handle_api(req, res); });
    // `ep` refers to an element of the static array, so the captured reference stays valid for as
    // long as the program runs.
    for (const auto& ep : kEndpoints) {
        svr.Post(ep.path,
                 [self, &ep](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) { self->handle_upload(ep, req, res, reader); });
    }
    // The loop accepts on the socket that bind opened, until httplib's stop ends it.
    self->thread = std::thread([self] { self->server.listen_after_bind(); });
    // httplib ignores a stop() that comes before its loop runs, and the join in stop() would then wait for
    // ever; a device is only handed out once its server is running.
    for (int i = 0; i < 5000 && !self->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace kolvia::devsim
