/*
 * Simulates a device's JSON-RPC 2.0 side. answer checks the request envelope, then dispatch checks
 * the method against the device type's list and builds a result from the config and current
 * version. offline_update is the only method that changes state; it goes through apply_update,
 * which either sets the version at once or hands off to the restart hook and finish_restart. Every
 * answer built here carries HTTP status 200, with failures reported in the JSON error object. The
 * version and the call, upload and SSH records are guarded by `mu_`, so handlers on several
 * threads can share one DeviceState.
 */
#include "devsim/rpc.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>

namespace kolvia::devsim {

using nlohmann::json;

namespace {

// JSON-RPC 2.0 error codes.
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

json error_object(int code, std::string message) {
    return json{{"code", code}, {"message", std::move(message)}};
}

bool is_lumox_method(const std::string& m) {
    return m == "getNetworkSettings" || m == "getSettings" || m == "getHostname";
}

bool is_halvo_method(const std::string& m) {
    return m == "getNetworkSettings" || m == "getSettingsNoData" || m == "getSettings" || m == "getImageInfo" ||
           m == "offlineUpdate";
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.ends_with(suffix);
}

}  // namespace

// Takes the leftmost run of three dot-separated digit groups and reprints it without leading
// zeros: "fw-07.010.2.4.bin" gives "7.10.2". A group too large for uint64 makes the result
// nullopt.
std::optional<std::string> version_in_name(const std::string& filename) {
    static const RE2 pattern(R"((\d+)\.(\d+)\.(\d+))");
    std::string digits[3];
    if (!RE2::PartialMatch(filename, pattern, &digits[0], &digits[1], &digits[2])) return std::nullopt;
    std::uint64_t parts[3]{};
    for (int i = 0; i < 3; ++i) {
        auto [end, ec] = std::from_chars(digits[i].data(), digits[i].data() + digits[i].size(), parts[i]);
        if (ec != std::errc{}) return std::nullopt;
    }
    return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

// version_ is initialised from config_, which works because config_ is declared, and so
// constructed, first.
DeviceState::DeviceState(DeviceConfig config, std::filesystem::path store_dir, Logger logger)
    : config_(std::move(config)),
      store_dir_(std::move(store_dir)),
      logger_(std::move(logger)),
      version_(config_.version) {}

std::optional<std::string> DeviceState::version() const {
    std::lock_guard lock(mu_);
    return version_;
}

void DeviceState::log(const std::string& line) const {
    // A no-op without a logger; lines are prefixed with the device's ip and type.
    if (logger_) logger_(fmt::format("{} {}: {}", config_.ip, to_string(config_.type), line));
}

void DeviceState::record(RpcCall call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
}

void DeviceState::record(UploadRecord upload) {
    std::lock_guard lock(mu_);
    uploads_.push_back(std::move(upload));
}

void DeviceState::record(SshAttempt attempt) {
    std::lock_guard lock(mu_);
    attempts_.push_back(std::move(attempt));
}

std::vector<RpcCall> DeviceState::rpc_calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

std::vector<UploadRecord> DeviceState::uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
}

std::vector<SshAttempt> DeviceState::ssh_attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
}

void DeviceState::apply_update(const std::string& filename) {
    // Without apply_updates no version is taken from the name, but a non-Apply device still runs
    // its restart hook below.
    auto next = config_.apply_updates ? version_in_name(filename) : std::nullopt;
    // Apply mode switches the version at once and never calls the hook; a name without a version
    // changes nothing.
    if (config_.after_update == AfterUpdate::Apply) {
        if (!next) return;
        std::lock_guard lock(mu_);
        version_ = next;
        return;
    }
    {
        std::lock_guard lock(mu_);
        // Restart mode stashes the new version, e.g. "fw-2.10.3.bin" stores "2.10.3", while
        // version() keeps reporting the old one until finish_restart.
        if (config_.after_update == AfterUpdate::Restart && next) installed_version_ = next;
    }
    // The hook runs after the lock is released, so it can call the other locked members without
    // deadlocking on the non-recursive mutex.
    if (restart_hook_) restart_hook_();
}

void DeviceState::finish_restart() {
    std::lock_guard lock(mu_);
    // exchange clears the stash, so a second finish_restart without a new update leaves the
    // version alone.
    if (installed_version_) version_ = std::exchange(installed_version_, std::nullopt);
}

bool DeviceState::knows(const std::string& method) const {
    // Names in unknown_methods are refused even when the device type has them; every type other
    // than Lumox uses the Halvo list.
    if (config_.unknown_methods.contains(method)) return false;
    return config_.type == DeviceType::Lumox ? is_lumox_method(method) : is_halvo_method(method);
}

bool DeviceState::has_stored(const std::string& filename) const {
    const std::string name = filename;
    // Accepts only a single plain name, so the lookup cannot leave store_dir_; the error_code
    // overload turns filesystem errors into false.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(store_dir_ / name, ec);
}

RpcAnswer DeviceState::answer(const json& request) {
    auto failure = [](const json& id, int code, std::string message) {
        return RpcAnswer{200, json{{"jsonrpc", "2.0"}, {"id", id}, {"error", error_object(code, std::move(message))}}};
    };
    if (!request.is_object()) return failure(nullptr, kInvalidRequest, "Invalid Request");
    // Errors after this point echo the request's id; a non-object request gets a null id.
    const json id = request.contains("id") ? request["id"] : json(nullptr);
    // An absent "jsonrpc" member compares as null, so it fails the same way as a wrong value.
    if (request.value("jsonrpc", json()) != "2.0")
        return failure(id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
    if (!request.contains("method") || !request["method"].is_string()) {
        return failure(id, kInvalidRequest, "Invalid Request: no method");
    }
    const json params = request.contains("params") ? request["params"] : json(nullptr);
    if (!params.is_null() && !params.is_array() && !params.is_object()) {
        return failure(id, kInvalidRequest, "Invalid Request: params must be an array or an object");
    }
    const std::string method = request["method"].get<std::string>();
    json error;
    // dispatch reports failure through `error`; a non-null error wins over any returned result.
    json result = dispatch(method, params, error);
    if (!error.is_null()) return RpcAnswer{200, json{{"jsonrpc", "2.0"}, {"id", id}, {"error", error}}};
    return RpcAnswer{200, json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}};
}

json DeviceState::dispatch(const std::string& method, const json& params, json& error) {
    if (!knows(method)) {
        error = error_object(kMethodNotFound, "Method not found");
        return nullptr;
    }
    // Read once under the lock, so the settings reply sees a single consistent version.
    const auto version = this->version();
    if (method == "getNetworkSettings") {
        json result = json::object();
        if (config_.mac) result["mac"] = *config_.mac;
        result["ip"] = config_.ip;
        result["netmask"] = "255.255.255.0";
        result["dhcp"] = true;
        return result;
    }
    if (method == "getSettings" || method == "getSettingsNoData") {
        json backend = json::object();
        if (version) backend["version"] = *version;
        backend["build"] = "sim";
        json result{{"backend", backend}, {"frontend", {{"language", "en"}, {"theme", "auto"}}}};
        if (method == "getSettings") {
            // The heavy part that the NoData variant spares its callers.
            json channels = json::array();
            // 32 channels with gain 0.5 + i/64, e.g. channel 16 gets 0.75. Every index divisible
            // by 3 is disabled, 11 channels in all.
            for (int i = 0; i < 32; ++i)
                channels.push_back({{"index", i}, {"gain", 0.5 + i / 64.0}, {"enabled", i % 3 != 0}});
            result["data"] = {{"channels", channels}};
        }
        return result;
    }
    if (method == "getHostname") {
        json result = json::object();
        if (config_.hostname) result["hostname"] = *config_.hostname;
        return result;
    }
    if (method == "getImageInfo") {
        json result = json::object();
        if (config_.flavour) result["flavour"] = *config_.flavour;
        result["slot"] = "A";
        return result;
    }
    if (method == "offlineUpdate") return offline_update(params, error);
    error = error_object(kMethodNotFound, "Method not found");
    return nullptr;
}

// offlineUpdate(filename) or offlineUpdate(filename, hostname): the file must be one this device stored,
// and an image update must name this device, which is why the client passes the hostname on.
json DeviceState::offline_update(const json& params, json& error) {
    // Exactly one or two parameters, each a string; named (object) params are refused here.
    if (!params.is_array() || params.empty() || params.size() > 2 ||
        !std::all_of(params.begin(), params.end(), [](const json& p) { return p.is_string(); })) {
        error = error_object(kInvalidParams, "Invalid params: expected [filename] or [filename, hostname]");
        return nullptr;
    }
    const std::string filename = params[0].get<std::string>();
    if (!has_stored(filename)) {
        error = error_object(kInvalidParams, fmt::format("Invalid params: no uploaded file {}", filename));
        return nullptr;
    }
    // Only ".halvoimg" files require and check the hostname; other files pass with one or two
    // params.
    if (ends_with(filename, ".halvoimg")) {
        if (params.size() != 2) {
            error = error_object(kInvalidParams, "Invalid params: an image update needs the hostname");
            return nullptr;
        }
        if (params[1].get<std::string>() != config_.hostname.value_or("")) {
            error = error_object(kInvalidParams, fmt::format("Invalid params: hostname {} is not this device's",
                                                             params[1].get<std::string>()));
            return nullptr;
        }
    }
    // A configured false result answers false without applying the update or logging it.
    if (!config_.offline_update_result) return false;
    apply_update(filename);
    log(fmt::format("offlineUpdate {}: installing", filename));
    return true;
}

}  // namespace kolvia::devsim
