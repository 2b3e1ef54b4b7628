/*
 * Builds the simulator's device settings from three sources: a JSON configuration file, a
 * comma-separated key=value string, or a generated lab spread over an IPv4 subnet. Files go
 * through lab_from_json, which hands each device object to device_from_json. device_from_json
 * applies every member with apply_member and then derives whichever identity fields were not
 * given. device_from_pairs first turns its text into the same JSON shape, so both paths are
 * checked by the same code. make_lab and make_hosts assign consecutive addresses from host_range
 * and finish each device with fill_defaults. Every step returns an Expected, and the first error
 * stops the whole load with a message naming the offending key.
 */
#include "devsim/config.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>

namespace kolvia::devsim {

using nlohmann::json;

namespace {

// Looks up an exact, case-sensitive name. On a miss it lists every known name in table order, e.g.
// "x" as an upload answer gives: unknown upload answer "x" (known: normal, noFilename,
// noHostname).
template <typename Enum, std::size_t N>
Expected<Enum> parse_name(std::string_view text, const std::array<std::pair<std::string_view, Enum>, N>& names,
                          std::string_view what) {
    for (const auto& [name, value] : names) {
        if (name == text) return value;
    }
    std::string known;
    // The separator is left out only before the first name, while the list is still empty.
    for (const auto& [name, value] : names) known += fmt::format("{}{}", known.empty() ? "" : ", ", name);
    return std::unexpected(fmt::format("unknown {} \"{}\" (known: {})", what, text, known));
}

// Reverse lookup for printing; a value that has no entry in the table comes out as "?".
template <typename Enum, std::size_t N>
std::string_view name_of(Enum value, const std::array<std::pair<std::string_view, Enum>, N>& names) {
    for (const auto& [name, v] : names) {
        if (v == value) return name;
    }
    return "?";
}

// These table texts are both the names accepted in JSON and pairs and what to_string returns, so
// parsing a listed value's name gives that value back.
constexpr std::array<std::pair<std::string_view, DeviceType>, 3> kDeviceTypes{{
    {"Lumox", DeviceType::Lumox},
    {"Halvo", DeviceType::Halvo},
    {"Host", DeviceType::Host},
}};

// One entry per FaultKind. When a kind is added, raise the array size together with the entry, or
// the initialiser no longer matches the declared count.
constexpr std::array<std::pair<std::string_view, FaultKind>, 20> kFaultKinds{{
    {"none", FaultKind::None},
    {"silent", FaultKind::Silent},
    {"reset", FaultKind::Reset},
    {"slow", FaultKind::Slow},
    {"garbage", FaultKind::Garbage},
    {"empty", FaultKind::Empty},
    {"error500", FaultKind::Error500},
    {"huge", FaultKind::Huge},
    {"split", FaultKind::Split},
    {"deep", FaultKind::Deep},
    {"amplify", FaultKind::Amplify},
    {"latin1", FaultKind::Latin1},
    {"forgedLog", FaultKind::ForgedLog},
    {"truncated", FaultKind::Truncated},
    {"endless", FaultKind::Endless},
    {"wrongLength", FaultKind::WrongLength},
    {"resetMidway", FaultKind::ResetMidway},
    {"longLine", FaultKind::LongLine},
    {"hold", FaultKind::Hold},
    {"unended", FaultKind::Unended},
}};

// Read through parse_upload_answer for the "uploadAnswer" key.
constexpr std::array<std::pair<std::string_view, UploadAnswer>, 3> kUploadAnswers{{
    {"normal", UploadAnswer::Normal},
    {"noFilename", UploadAnswer::NoFilename},
    {"noHostname", UploadAnswer::NoHostname},
}};

constexpr std::array<std::pair<std::string_view, AfterUpdate>, 4> kAfterUpdates{{
    {"apply", AfterUpdate::Apply},
    {"restart", AfterUpdate::Restart},
    {"restartOld", AfterUpdate::RestartOld},
    {"vanish", AfterUpdate::Vanish},
}};

// SshLogin has no public parse or to_string; apply_member reads it directly through parse_name.
constexpr std::array<std::pair<std::string_view, SshLogin>, 2> kSshLogins{{
    {"refuse", SshLogin::Refuse},
    {"accept", SshLogin::Accept},
}};

Expected<std::uint32_t> parse_ipv4(std::string_view text) {
    in_addr addr{};
    if (inet_pton(AF_INET, std::string(text).c_str(), &addr) != 1) {
        return std::unexpected(fmt::format("\"{}\" is not an IPv4 address", text));
    }
    return ntohl(addr.s_addr);
}

std::string format_ipv4(std::uint32_t value) {
    return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
}

// These readers check the JSON type strictly and never coerce, so a port given as "22" in quotes
// is rejected. The key is used only in the error text.
Expected<std::string> get_string(const json& j, std::string_view key) {
    if (!j.is_string()) return std::unexpected(fmt::format("\"{}\" must be a text", key));
    return j.get<std::string>();
}

// JSON null yields an empty optional, which the device treats as a member to leave out; this
// differs from the key being absent.
Expected<std::optional<std::string>> get_optional_string(const json& j, std::string_view key) {
    if (j.is_null()) return std::optional<std::string>{};
    auto text = get_string(j, key);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>{*text};
}

// is_number_unsigned rejects negative numbers and floating values such as 22.0. Port 0 is
// accepted, and the header says it picks a free port.
Expected<std::uint16_t> get_port(const json& j, std::string_view key) {
    if (!j.is_number_unsigned() || j.get<std::uint64_t>() > 65535) {
        return std::unexpected(fmt::format("\"{}\" must be a port number from 0 to 65535", key));
    }
    return static_cast<std::uint16_t>(j.get<std::uint64_t>());
}

// No upper bound is checked; any non-negative whole number is taken as milliseconds.
Expected<std::chrono::milliseconds> get_milliseconds(const json& j, std::string_view key) {
    if (!j.is_number_unsigned())
        return std::unexpected(fmt::format("\"{}\" must be a number of milliseconds >= 0", key));
    return std::chrono::milliseconds(j.get<std::uint64_t>());
}

Expected<bool> get_bool(const json& j, std::string_view key) {
    if (!j.is_boolean()) return std::unexpected(fmt::format("\"{}\" must be true or false", key));
    return j.get<bool>();
}

// Duplicates collapse and the order is lost; an empty array gives an empty set.
Expected<std::set<std::string>> get_string_set(const json& j, std::string_view key) {
    if (!j.is_array()) return std::unexpected(fmt::format("\"{}\" must be a list of texts", key));
    std::set<std::string> out;
    for (const auto& item : j) {
        if (!item.is_string()) return std::unexpected(fmt::format("\"{}\" must be a list of texts", key));
        out.insert(item.get<std::string>());
    }
    return out;
}

// In the order given: for messages, the order they go out in matters.
Expected<std::vector<std::string>> get_string_list(const json& j, std::string_view key) {
    if (!j.is_array()) return std::unexpected(fmt::format("\"{}\" must be a list of texts", key));
    std::vector<std::string> out;
    for (const auto& item : j) {
        if (!item.is_string()) return std::unexpected(fmt::format("\"{}\" must be a list of texts", key));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// A fault is either its kind's name or an object {"kind", "delayMs", "hugeBytes", "only"}.
Expected<Fault> fault_from_json(const json& j, std::string_view key) {
    // The fault starts from Fault's defaults (3000 ms delay, 8 MiB huge size, no "only" filter).
    // The string form changes only the kind. In the object form, every key left out keeps its
    // default, including kind, which then stays None. Example: {"kind":"slow","delayMs":500} gives
    // Slow with 500 ms.
    Fault fault;
    if (j.is_string()) {
        auto kind = parse_fault_kind(j.get<std::string>());
        if (!kind) return std::unexpected(fmt::format("\"{}\": {}", key, kind.error()));
        fault.kind = *kind;
        return fault;
    }
    if (!j.is_object()) return std::unexpected(fmt::format("\"{}\" must be a fault name or object", key));
    for (const auto& [name, value] : j.items()) {
        if (name == "kind") {
            // A non-string kind becomes an error here without ever reaching the name lookup.
            auto kind = value.is_string() ? parse_fault_kind(value.get<std::string>())
                                          : Expected<FaultKind>(std::unexpected("\"kind\" must be a text"));
            if (!kind) return std::unexpected(fmt::format("\"{}\": {}", key, kind.error()));
            fault.kind = *kind;
        } else if (name == "delayMs") {
            if (!value.is_number_unsigned()) return std::unexpected(fmt::format("\"{}.delayMs\" must be >= 0", key));
            fault.delay = std::chrono::milliseconds(value.get<std::uint64_t>());
        } else if (name == "hugeBytes") {
            if (!value.is_number_unsigned()) return std::unexpected(fmt::format("\"{}.hugeBytes\" must be >= 0", key));
            fault.huge_bytes = value.get<std::size_t>();
        } else if (name == "only") {
            // The inner error names "only" and gets the fault's key in front, e.g. "httpFault":
            // "only" must be a list of texts.
            auto only = get_string_set(value, "only");
            if (!only) return std::unexpected(fmt::format("\"{}\": {}", key, only.error()));
            fault.only = std::move(*only);
        } else {
            // A misspelt key fails the load instead of silently keeping its default.
            return std::unexpected(fmt::format("\"{}\": unknown key \"{}\"", key, name));
        }
    }
    return fault;
}

// Applies one member of a device object; the error names what was wrong with it.
Expected<void> apply_member(DeviceConfig& d, const std::string& key, const json& value) {
    // Writes the field only when parsing succeeded, so on error the device keeps its earlier value
    // and the error text is passed up unchanged.
    auto assign = [](auto& field, auto parsed) -> Expected<void> {
        if (!parsed) return std::unexpected(parsed.error());
        field = std::move(*parsed);
        return {};
    };
    if (key == "ip") return assign(d.ip, get_string(value, key));
    // Two steps: the text check reports a wrong JSON type, and the name lookup reports an unknown
    // name.
    if (key == "type") {
        auto text = get_string(value, key);
        if (!text) return std::unexpected(text.error());
        return assign(d.type, parse_device_type(*text));
    }
    if (key == "sshPort") return assign(d.ssh_port, get_port(value, key));
    if (key == "httpPort") return assign(d.http_port, get_port(value, key));
    // These use the optional reader, so null clears the value and the member is then left out of
    // the device's answers.
    if (key == "mac") return assign(d.mac, get_optional_string(value, key));
    if (key == "version") return assign(d.version, get_optional_string(value, key));
    if (key == "hostname") return assign(d.hostname, get_optional_string(value, key));
    if (key == "flavour") return assign(d.flavour, get_optional_string(value, key));
    if (key == "greeting") return assign(d.greeting, get_optional_string(value, key));
    if (key == "banner") return assign(d.banner, get_optional_string(value, key));
    if (key == "sshLogin") {
        auto text = get_string(value, key);
        if (!text) return std::unexpected(text.error());
        return assign(d.ssh_login, parse_name(*text, kSshLogins, "SSH login answer"));
    }
    if (key == "moreBanners") return assign(d.more_banners, get_string_list(value, key));
    if (key == "passwordDelayMs") return assign(d.password_delay, get_milliseconds(value, key));
    if (key == "loginDelayMs") return assign(d.login_delay, get_milliseconds(value, key));
    if (key == "rpcDelayMs") return assign(d.rpc_delay, get_milliseconds(value, key));
    if (key == "unknownMethods") return assign(d.unknown_methods, get_string_set(value, key));
    if (key == "uploadAnswer") {
        auto text = get_string(value, key);
        if (!text) return std::unexpected(text.error());
        return assign(d.upload_answer, parse_upload_answer(*text));
    }
    if (key == "offlineUpdate") return assign(d.offline_update_result, get_bool(value, key));
    if (key == "applyUpdates") return assign(d.apply_updates, get_bool(value, key));
    if (key == "afterUpdate") {
        auto text = get_string(value, key);
        if (!text) return std::unexpected(text.error());
        return assign(d.after_update, parse_after_update(*text));
    }
    // Both keys share the check; the ternary picks which field receives the value.
    if (key == "restartDelayMs" || key == "restartDownMs") {
        if (!value.is_number_unsigned())
            return std::unexpected(fmt::format("\"{}\" needs a whole number of milliseconds", key));
        (key == "restartDelayMs" ? d.restart_delay : d.restart_down) =
            std::chrono::milliseconds(value.get<std::uint64_t>());
        return {};
    }
    if (key == "probeFault") return assign(d.probe_fault, fault_from_json(value, key));
    if (key == "httpFault") return assign(d.http_fault, fault_from_json(value, key));
    // Handled apart from assign because the text is stored into a filesystem path.
    if (key == "storeDir") {
        auto text = get_string(value, key);
        if (!text) return std::unexpected(text.error());
        d.store_dir = *text;
        return {};
    }
    return std::unexpected(fmt::format("unknown key \"{}\"", key));
}

// Base-10 digits only, and the whole text must be consumed. "5000" gives 5000, while "", "-1",
// "12x" and values beyond 64 bits all fail with the same message.
Expected<std::uint64_t> parse_number(std::string_view text, std::string_view key) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::unexpected(fmt::format("\"{}\" needs a whole number, not \"{}\"", key, text));
    }
    return value;
}

// Always returns at least one part. Empty text gives one empty part, "a||b" gives "a", "" and "b",
// and a trailing separator adds a trailing empty part.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto pos = text.find(separator, start);
        parts.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

// The unsigned char parameter keeps std::tolower defined for bytes above 127.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

// These wrappers bind each table to its own wording, which is what appears in "unknown ..."
// errors.
std::string_view to_string(DeviceType type) {
    return name_of(type, kDeviceTypes);
}
Expected<DeviceType> parse_device_type(std::string_view text) {
    return parse_name(text, kDeviceTypes, "device type");
}
std::string_view to_string(FaultKind kind) {
    return name_of(kind, kFaultKinds);
}
Expected<FaultKind> parse_fault_kind(std::string_view text) {
    return parse_name(text, kFaultKinds, "fault");
}
std::string_view to_string(UploadAnswer answer) {
    return name_of(answer, kUploadAnswers);
}
Expected<UploadAnswer> parse_upload_answer(std::string_view text) {
    return parse_name(text, kUploadAnswers, "upload answer");
}
std::string_view to_string(AfterUpdate after) {
    return name_of(after, kAfterUpdates);
}
Expected<AfterUpdate> parse_after_update(std::string_view text) {
    return parse_name(text, kAfterUpdates, "after-update behaviour");
}

// An empty filter matches everything; otherwise the name must match exactly. The std::string copy
// is needed because the set's comparator takes std::string, not string_view.
bool Fault::applies_to(std::string_view method_or_path) const {
    return only.empty() || only.contains(std::string(method_or_path));
}

// Falls back to "0.0.0" when the version member is absent, and ends with CRLF.
std::string default_greeting(const DeviceConfig& d) {
    return fmt::format("KolviaDriver {} ready\r\n", d.version.value_or("0.0.0"));
}

// Host gets an empty text. Every other type gets this banner, with "lumox" when no hostname is
// set.
std::string default_banner(const DeviceConfig& d) {
    if (d.type == DeviceType::Host) return "";
    return fmt::format("Kolvia Lumox {}\nAuthorised access only.\n", d.hostname.value_or("lumox"));
}

// Fills only the identity fields that are still unset and never touches one that already holds a
// value.
void fill_defaults(DeviceConfig& d) {
    // Values derived from the address keep a lab's devices distinct and stable from run to run.
    std::uint32_t ip = parse_ipv4(d.ip).value_or(0x7f000001);
    const bool lumox = d.type == DeviceType::Lumox;
    if (!d.mac) d.mac = fmt::format("02:4b:56:{:02x}:{:02x}:{:02x}", (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
    // Lumox gets 1.8.2; Halvo and Host both get 2.3.0.
    if (!d.version) d.version = lumox ? "1.8.2" : "2.3.0";
    if (!d.hostname) d.hostname = fmt::format("{}-{:03}", lower(to_string(d.type)), ip & 0xff);
    if (!d.flavour) d.flavour = "ab";
}

// Starts from a copy of defaults and applies members in the JSON object's iteration order. An
// error is prefixed with the address known at that point, which may still be the default one if
// "ip" has not been applied yet.
Expected<DeviceConfig> device_from_json(const json& j, const DeviceConfig& defaults) {
    if (!j.is_object()) return std::unexpected("a device must be a JSON object");
    DeviceConfig device = defaults;
    // An identity value given as null means "leave the member out"; remember which were given at all.
    std::set<std::string> given;
    for (const auto& [key, value] : j.items()) {
        auto applied = apply_member(device, key, value);
        if (!applied) return std::unexpected(fmt::format("device {}: {}", device.ip, applied.error()));
        given.insert(key);
    }
    DeviceConfig derived = device;
    derived.mac.reset();
    derived.version.reset();
    derived.hostname.reset();
    derived.flavour.reset();
    fill_defaults(derived);
    if (!given.contains("mac")) device.mac = derived.mac;
    if (!given.contains("version")) device.version = derived.version;
    if (!given.contains("hostname")) device.hostname = derived.hostname;
    if (!given.contains("flavour")) device.flavour = derived.flavour;
    return device;
}

// Top-level ports go into the shared defaults before any device is read, because the device list
// is only remembered in the loop and parsed afterwards. Where "devices" appears in the object
// therefore does not matter.
Expected<LabConfig> lab_from_json(const json& j, const DeviceConfig& defaults) {
    if (!j.is_object()) return std::unexpected("the configuration must be a JSON object");
    DeviceConfig shared = defaults;
    LabConfig lab;
    const json* devices = nullptr;
    for (const auto& [key, value] : j.items()) {
        if (key == "devices") {
            if (!value.is_array()) return std::unexpected("\"devices\" must be a list of device objects");
            devices = &value;
        } else if (key == "storeDir") {
            auto text = get_string(value, key);
            if (!text) return std::unexpected(text.error());
            lab.store_root = *text;
        } else if (key == "sshPort" || key == "httpPort") {
            auto applied = apply_member(shared, key, value);
            if (!applied) return std::unexpected(applied.error());
        } else {
            return std::unexpected(fmt::format("unknown top-level key \"{}\"", key));
        }
    }
    // Without a "devices" key the lab is empty but keeps any store root that was given.
    if (devices == nullptr) return lab;
    for (const auto& item : *devices) {
        auto device = device_from_json(item, shared);
        // One bad device fails the whole lab; no partial list is returned.
        if (!device) return std::unexpected(device.error());
        lab.devices.push_back(std::move(*device));
    }
    return lab;
}

// Opening failure and JSON syntax errors are reported separately, and every error is prefixed with
// the path.
Expected<LabConfig> load_config_file(const std::filesystem::path& path, const DeviceConfig& defaults) {
    std::ifstream in(path);
    if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
    // With exceptions turned off, a syntax error yields a discarded value instead of throwing.
    json j = json::parse(in, nullptr, false);
    if (j.is_discarded()) return std::unexpected(fmt::format("{}: not valid JSON", path.string()));
    auto lab = lab_from_json(j, defaults);
    if (!lab) return std::unexpected(fmt::format("{}: {}", path.string(), lab.error()));
    return lab;
}

Expected<DeviceConfig> device_from_pairs(std::string_view pairs, const DeviceConfig& defaults) {
    json device = json::object();
    json probe_fault = json::object();
    json http_fault = json::object();
    for (const auto& pair : split(pairs, ',')) {
        auto eq = pair.find('=');
        // An empty input splits into one empty pair, which fails here.
        if (eq == std::string::npos) return std::unexpected(fmt::format("\"{}\" is not key=value", pair));
        // Only the first '=' splits a pair, so a value may itself contain '='.
        std::string key = pair.substr(0, eq);
        std::string value = pair.substr(eq + 1);
        auto number = [&](json& into, const char* name) -> Expected<void> {
            auto n = parse_number(value, key);
            if (!n) return std::unexpected(n.error());
            into[name] = *n;
            return {};
        };
        // A default-constructed Expected<void> holds success, so branches that convert no number
        // leave it passing.
        Expected<void> ok;
        if (key == "sshPort" || key == "httpPort" || key == "passwordDelayMs" || key == "loginDelayMs" ||
            key == "rpcDelayMs" || key == "restartDelayMs" || key == "restartDownMs") {
            ok = number(device, key.c_str());
        } else if (key == "offlineUpdate" || key == "applyUpdates") {
            if (value != "true" && value != "false")
                return std::unexpected(fmt::format("\"{}\" needs true or false", key));
            device[key] = value == "true";
        } else if (key == "unknownMethods" || key == "moreBanners") {
            // List items always stay text, e.g. "a|b" becomes ["a","b"].
            device[key] = split(value, '|');
        } else if (key == "probeFault" || key == "httpFault") {
            (key == "probeFault" ? probe_fault : http_fault)["kind"] = value;
        } else if (key == "probeDelayMs" || key == "httpDelayMs") {
            // Delay and size options fill the matching fault object, so they work with or without
            // a kind; a fault with no kind stays None.
            ok = number(key == "probeDelayMs" ? probe_fault : http_fault, "delayMs");
        } else if (key == "probeHugeBytes" || key == "httpHugeBytes") {
            ok = number(key == "probeHugeBytes" ? probe_fault : http_fault, "hugeBytes");
        } else if (key == "httpOnly") {
            http_fault["only"] = split(value, '|');
        } else if (value == "null") {
            device[key] = nullptr;
        } else {
            // Any other key passes through as text, so unknown keys are rejected later by
            // apply_member.
            device[key] = value;
        }
        if (!ok) return std::unexpected(ok.error());
    }
    // A fault object is attached only if some option for it was given, so otherwise the defaults'
    // fault stays.
    if (!probe_fault.empty()) device["probeFault"] = probe_fault;
    if (!http_fault.empty()) device["httpFault"] = http_fault;
    return device_from_json(device, defaults);
}

namespace {

// The first host address of an IPv4 subnet and how many it has.
struct HostRange {
    std::uint32_t first = 0;
    // Ranges from 1 for /32 up to 2^32 - 2 for /0.
    std::uint64_t hosts = 0;
};

Expected<HostRange> host_range(std::string_view subnet) {
    auto slash = subnet.find('/');
    if (slash == std::string_view::npos)
        return std::unexpected(fmt::format("\"{}\" is not a subnet like 127.0.0.0/24", subnet));
    auto base = parse_ipv4(subnet.substr(0, slash));
    if (!base) return std::unexpected(base.error());
    auto bits = parse_number(subnet.substr(slash + 1), "prefix length");
    if (!bits || *bits > 32) return std::unexpected(fmt::format("\"{}\" has no valid prefix length", subnet));
    // A /0 is special-cased because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = *bits == 0 ? 0 : ~std::uint32_t{0} << (32 - *bits);
    const std::uint32_t network = *base & mask;
    // Host addresses only: the network and broadcast addresses stay free on subnets that have them.
    const std::uint64_t size = std::uint64_t{1} << (32 - *bits);
    // On /31 and /32 every address is usable; a /32 gives the single address itself.
    const std::uint64_t hosts = size <= 2 ? size : size - 2;
    const std::uint32_t first = size <= 2 ? network : network + 1;
    return HostRange{first, hosts};
}

}  // namespace

// Count must be at least 1 and fit the subnet's host addresses. Devices take consecutive addresses
// starting at the first host.
Expected<std::vector<DeviceConfig>> make_lab(int count, std::string_view subnet, const DeviceConfig& defaults) {
    auto range = host_range(subnet);
    if (!range) return std::unexpected(range.error());
    const std::uint32_t first = range->first;
    if (count < 1 || static_cast<std::uint64_t>(count) > range->hosts) {
        return std::unexpected(
            fmt::format("{} devices do not fit the {} host addresses of {}", count, range->hosts, subnet));
    }

    // A mix like a real site: both types, several versions, older Halvo firmware without some methods.
    static constexpr std::array<std::string_view, 4> lumox_versions{"1.8.2", "1.9.0", "1.7.5", "1.9.1"};
    static constexpr std::array<std::string_view, 4> halvo_versions{"2.3.0", "2.4.1", "2.2.7", "2.4.0"};
    std::vector<DeviceConfig> devices;
    int lumox_seen = 0;
    int halvo_seen = 0;
    for (int i = 0; i < count; ++i) {
        DeviceConfig d = defaults;
        d.ip = format_ipv4(first + static_cast<std::uint32_t>(i));
        // Over each six devices the pattern is Lumox, Halvo, Lumox, Halvo, Halvo, Halvo: i%3==1
        // forces Halvo, and otherwise even i gives Lumox.
        d.type = (i % 3 == 1) ? DeviceType::Halvo : (i % 2 == 0 ? DeviceType::Lumox : DeviceType::Halvo);
        // Cleared so that fill_defaults derives MAC and hostname from each device's own address
        // instead of sharing the defaults' values.
        d.mac.reset();
        d.hostname.reset();
        d.flavour.reset();
        if (d.type == DeviceType::Lumox) {
            // Lumox versions cycle among Lumox devices only: the first gets 1.8.2, the second
            // 1.9.0, and so on.
            d.version = std::string(lumox_versions[lumox_seen++ % lumox_versions.size()]);
        } else {
            // n counts Halvo devices only. Flavour is legacy for n = 2, 5, 8 and so on;
            // getSettingsNoData is unknown for n = 3, 8, 13; getImageInfo for n = 5, 12, 19. Any
            // unknown methods already in the defaults are kept.
            const int n = halvo_seen++;
            d.version = std::string(halvo_versions[n % halvo_versions.size()]);
            d.flavour = n % 3 == 2 ? "legacy" : "ab";
            if (n % 5 == 3) d.unknown_methods.insert("getSettingsNoData");
            if (n % 7 == 5) d.unknown_methods.insert("getImageInfo");
        }
        // Version is already set here, so this fills the MAC, the hostname and, for Lumox, the
        // flavour.
        fill_defaults(d);
        devices.push_back(std::move(d));
    }
    return devices;
}

Expected<std::vector<DeviceConfig>> make_hosts(int count, std::string_view subnet, int skip,
                                               const DeviceConfig& defaults) {
    auto range = host_range(subnet);
    if (!range) return std::unexpected(range.error());
    // Widening to 64 bits keeps count + skip from overflowing int before the comparison.
    if (count < 1 || skip < 0 || static_cast<std::uint64_t>(count) + static_cast<std::uint64_t>(skip) > range->hosts) {
        return std::unexpected(fmt::format("{} hosts after {} devices do not fit the {} host addresses of {}", count,
                                           skip, range->hosts, subnet));
    }
    std::vector<DeviceConfig> hosts;
    for (int i = 0; i < count; ++i) {
        DeviceConfig d = defaults;
        d.ip = format_ipv4(range->first + static_cast<std::uint32_t>(skip + i));
        d.type = DeviceType::Host;
        fill_defaults(d);
        hosts.push_back(std::move(d));
    }
    return hosts;
}

}  // namespace kolvia::devsim
