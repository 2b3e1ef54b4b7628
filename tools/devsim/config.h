#pragma once

// What one simulated device is and how it misbehaves, read from a JSON file, from --device flags or made up
// for a lab.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kolvia::devsim {

template <typename T>
using Expected = std::expected<T, std::string>;

// Host is no device: an ordinary SSH server (no banner, every login refused, no HTTP port), as office PCs,
// servers and printers run; the probe meets far more of them than devices.
enum class DeviceType { Lumox, Halvo, Host };

std::string_view to_string(DeviceType type);
Expected<DeviceType> parse_device_type(std::string_view text);

enum class FaultKind {
    None,
    Silent,    // accepts the connection and never says anything
    Reset,     // accepts and resets the connection at once (RST)
    Slow,      // behaves normally after `delay`
    Garbage,   // probe port: text that is no greeting; HTTP: status 200 with an HTML body
    Empty,     // probe port: closes at once (end of stream); HTTP: status 200 with an empty body
    Error500,  // HTTP only: status 500 with a JSON-RPC error object (uploads: {"error": ...})
    Huge,      // an answer of `huge_bytes`, far larger than anything a real device sends
    Split,     // probe port of a Halvo: the greeting arrives in two segments, `delay` apart
    // Hostile peers, which no real device is but which a scan meets on a network all the same.
    Deep,         // HTTP: the answer's result is an array nested 400,000 levels deep (about 800 KB)
    Amplify,      // HTTP: the answer's result is [{},{},...] up to about 1 MiB
    Latin1,       // HTTP: the answer is written in Latin-1, not UTF-8, with a non-ASCII member the client never reads
    ForgedLog,    // HTTP: an error message holding a newline and a line that looks like one of the program's log lines
    Truncated,    // HTTP: the head declares the whole answer, half of it comes, then the connection closes
    Endless,      // probe port: text lines without end; HTTP: a chunked answer that trickles on for ever
    WrongLength,  // HTTP: Content-Length declares half of the answer, and the whole answer is sent
    ResetMidway,  // HTTP: the head and half of the answer, then a reset (RST)
    LongLine,     // probe port: 1 MiB of text without a newline, then silence
    Hold,         // probe port of an SSH server: the key exchange, then no answer to any login until the client leaves
    Unended,      // HTTP: the whole answer in a chunked body that never ends; the connection stays open
};

std::string_view to_string(FaultKind kind);
Expected<FaultKind> parse_fault_kind(std::string_view text);

struct Fault {
    FaultKind kind = FaultKind::None;
    std::chrono::milliseconds delay{3000};
    std::size_t huge_bytes = 8u << 20;
    // HTTP faults: RPC method names or request paths the fault is limited to; empty means every request.
    // Connection-level kinds (Silent, Reset) always cover the whole port.
    std::set<std::string> only;

    bool applies_to(std::string_view method_or_path) const;
};

// How a Halvo answers a successful upload.
enum class UploadAnswer {
    Normal,      // "filename" always, "hostname" as well for an image
    NoFilename,  // only "hostname"
    NoHostname,  // only "filename", also for an image
};

std::string_view to_string(UploadAnswer answer);
Expected<UploadAnswer> parse_upload_answer(std::string_view text);

enum class SshLogin { Refuse, Accept };

// What a device does once an update has finished (a Lumox upload, a Halvo "offlineUpdate" that answered true).
enum class AfterUpdate {
    Apply,       // reports the new version at once and stays reachable
    Restart,     // after `restart_delay`, unreachable on both ports for `restart_down`, then reports the new version
    RestartOld,  // the same restart, but it comes back with its old version (the update did not take)
    Vanish,      // after `restart_delay`, unreachable for good
};

std::string_view to_string(AfterUpdate after);
Expected<AfterUpdate> parse_after_update(std::string_view text);

struct DeviceConfig {
    std::string ip = "127.0.0.1";
    DeviceType type = DeviceType::Lumox;
    std::uint16_t ssh_port = 22;  // 0 picks a free port
    std::uint16_t http_port = 80;

    // An absent value is left out of the JSON-RPC result (a device that lacks the member).
    std::optional<std::string> mac;
    std::optional<std::string> version;
    std::optional<std::string> hostname;
    std::optional<std::string> flavour;

    // Absent means the default text; an empty text sends nothing (a Halvo that stays mute, a Lumox without banner).
    std::optional<std::string> greeting;  // Halvo, sent on accept; the default holds "KolviaDriver"
    std::optional<std::string> banner;    // Lumox user-authentication banner; the default holds "Kolvia Lumox"
    // Further banner messages sent right after the banner, in the same TCP segment, each a message of its own.
    std::vector<std::string> more_banners;
    SshLogin ssh_login = SshLogin::Refuse;
    // How long a refused password takes to be answered (PAM makes real servers wait about 2 s).
    std::chrono::milliseconds password_delay{0};
    // How long every login attempt takes to be answered, the banner with the first (a busy device's SSH server).
    std::chrono::milliseconds login_delay{0};
    // How long every JSON-RPC answer takes (a device busy with its own work).
    std::chrono::milliseconds rpc_delay{0};

    std::set<std::string> unknown_methods;  // answered with -32601 although the type knows them
    UploadAnswer upload_answer = UploadAnswer::Normal;
    bool offline_update_result = true;
    bool apply_updates = true;  // a finished update sets the version found in the release file's name
    AfterUpdate after_update = AfterUpdate::Apply;
    std::chrono::milliseconds restart_delay{200};  // from the finished update to going down
    std::chrono::milliseconds restart_down{3000};  // how long a restart keeps the device unreachable

    Fault probe_fault;
    Fault http_fault;

    std::filesystem::path store_dir;  // where uploads go; empty lets the lab choose
};

struct LabConfig {
    std::vector<DeviceConfig> devices;
    std::filesystem::path store_root;  // parent of the per-device upload folders
};

std::string default_greeting(const DeviceConfig& device);
std::string default_banner(const DeviceConfig& device);

// Fills unset identity fields (MAC, version, hostname, flavour) with values derived from the address.
void fill_defaults(DeviceConfig& device);

Expected<DeviceConfig> device_from_json(const nlohmann::json& j, const DeviceConfig& defaults);
Expected<LabConfig> lab_from_json(const nlohmann::json& j, const DeviceConfig& defaults);
Expected<LabConfig> load_config_file(const std::filesystem::path& path, const DeviceConfig& defaults);

// "ip=127.0.0.5,type=Halvo,version=1.2.3,httpFault=slow,delayMs=5000": the JSON keys as key=value pairs;
// list values are separated by '|'.
Expected<DeviceConfig> device_from_pairs(std::string_view pairs, const DeviceConfig& defaults);

// `count` varied devices of both types on consecutive host addresses of an IPv4 subnet such as "127.0.0.0/24".
Expected<std::vector<DeviceConfig>> make_lab(int count, std::string_view subnet, const DeviceConfig& defaults);

// `count` plain SSH hosts (type Host) on consecutive host addresses of the subnet, after the first `skip`.
Expected<std::vector<DeviceConfig>> make_hosts(int count, std::string_view subnet, int skip,
                                               const DeviceConfig& defaults);

}  // namespace kolvia::devsim
