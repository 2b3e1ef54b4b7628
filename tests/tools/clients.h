#pragma once

// Independent clients that talk to a simulated device the way the program will: a raw TCP first read,
// a libssh login attempt, and libcurl POSTs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace devsim_test {

struct FirstRead {
    std::string bytes;
    int error = 0;           // errno of a failed read (ECONNRESET), 0 otherwise
    bool timed_out = false;  // nothing arrived before the deadline
    bool closed = false;     // orderly end of stream before any byte
};

// Connects and reads once (up to 1024 bytes) within `wait`, like the type probe.
FirstRead read_first(const std::string& ip, std::uint16_t port, std::chrono::milliseconds wait);

struct SshOutcome {
    bool connected = false;
    int none_result = -1;      // ssh_userauth_none
    int password_result = -1;  // ssh_userauth_password
    std::optional<std::string> banner;
};

SshOutcome ssh_login(const std::string& ip, std::uint16_t port, const std::string& user, const std::string& password);

struct HttpAnswer {
    long status = 0;
    std::string body;
    std::string curl_error;  // empty when the transfer worked
};

HttpAnswer http_post(const std::string& url, const std::string& body, const std::string& content_type,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A JSON-RPC request written like the program writes it; the answer's body parsed (discarded when not JSON).
struct RpcResult {
    HttpAnswer http;
    nlohmann::json body;
};
RpcResult rpc(const std::string& ip, std::uint16_t port, const std::string& method,
              const nlohmann::json& params = nullptr, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The multipart form the program sends: one part named "file", Content-Disposition before Content-Type.
struct Form {
    std::string content_type;
    std::string body;
};
Form make_form(const std::string& quoted_filename, const std::string& part_type, const std::string& data);

std::string read_file(const std::filesystem::path& path);
// Deterministic bytes that make a shifted or truncated copy visible.
std::string pattern_bytes(std::size_t size);

}  // namespace devsim_test
