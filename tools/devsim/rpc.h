#pragma once

// What a simulated device knows and remembers, and its JSON-RPC 2.0 methods.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "devsim/config.h"
#include "devsim/ssh_server.h"

namespace kolvia::devsim {

using Logger = std::function<void(const std::string& line)>;

// One request that reached "/api", whatever the device answered.
struct RpcCall {
    std::string method;     // empty when the body was no JSON-RPC request
    nlohmann::json params;  // null when the request had no "params"
    std::string body;       // the request body as sent
    std::string content_type;
};

// One request that reached an upload endpoint.
struct UploadRecord {
    std::string path;                             // "/upload_image"
    std::string query_filename;                   // the "filename" query parameter, decoded
    std::string content_type;                     // the request's Content-Type
    std::optional<std::uint64_t> content_length;  // as declared
    std::vector<std::string> part_headers;        // form uploads: the part's header lines, in order
    std::string form_filename;                    // form uploads: the part's filename parameter
    std::filesystem::path stored;                 // empty unless stored completely
    std::uint64_t size = 0;                       // file bytes received
    bool complete = false;
    std::string error;  // why the upload was refused, when it was
};

struct RpcAnswer {
    int status = 200;
    nlohmann::json body;
};

class DeviceState {
public:
    DeviceState(DeviceConfig config, std::filesystem::path store_dir, Logger logger);

    const DeviceConfig& config() const { return config_; }
    const std::filesystem::path& store_dir() const { return store_dir_; }
    std::string ip() const { return config_.ip; }
    std::optional<std::string> version() const;
    void log(const std::string& line) const;

    // Answers one parsed request: result or error object, with the request's id.
    RpcAnswer answer(const nlohmann::json& request);

    void record(RpcCall call);
    void record(UploadRecord upload);
    void record(SshAttempt attempt);
    std::vector<RpcCall> rpc_calls() const;
    std::vector<UploadRecord> uploads() const;
    std::vector<SshAttempt> ssh_attempts() const;

    // A finished update: the device now runs the version named in the release file's name, if any; or, when it
    // restarts after updates, calls the restart hook and takes the version on finish_restart().
    void apply_update(const std::string& filename);
    // Set once, before the device serves: starts the simulated restart. Runs on the request's thread.
    void set_restart_hook(std::function<void()> hook) { restart_hook_ = std::move(hook); }
    // The device is up again after a restart; a Restart device now reports the version it installed.
    void finish_restart();

private:
    nlohmann::json dispatch(const std::string& method, const nlohmann::json& params, nlohmann::json& error);
    nlohmann::json offline_update(const nlohmann::json& params, nlohmann::json& error);
    bool knows(const std::string& method) const;
    bool has_stored(const std::string& filename) const;

    const DeviceConfig config_;
    const std::filesystem::path store_dir_;
    Logger logger_;

    std::function<void()> restart_hook_;

    mutable std::mutex mu_;
    std::optional<std::string> version_;
    std::optional<std::string> installed_version_;  // takes effect when a restart ends
    std::vector<RpcCall> calls_;
    std::vector<UploadRecord> uploads_;
    std::vector<SshAttempt> attempts_;
};

// The version "%d.%d.%d" found in a release file's name, if it holds three dot-separated numbers.
std::optional<std::string> version_in_name(const std::string& filename);

}  // namespace kolvia::devsim
