/*
 * Compares two device lists and reports what changed between them. diffScans sorts both lists by
 * IP, then pairs devices in two passes that share one Pairing. The first pass pairs by normalized
 * MAC, preferring the same address and then going in address order. The second pass pairs devices
 * whose MAC is missing on either side by IP alone. Each pair gives Moved when its IP differs and
 * Changed when a field in comparedFields differs; an unpaired new device is Added and an unpaired
 * old one is Gone. toJson and printChanges render the result, and details turns the field names in
 * Change::fields back into values through comparedFields.
 */
#include "cli/scan_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <ostream>

#include "cli/command.h"
#include "network/sort.h"

namespace kolvia::cli {
namespace {

using network::Device;

// The same MAC written in either case or with dashes is the same device.
std::string macKey(std::string_view mac) {
    // Spaces and tabs are dropped, dashes become colons and ASCII capitals are lowered, so
    // "AA-BB-CC" gives "aa:bb:cc". A blank MAC gives an empty key, which both pairing passes treat
    // as an unknown MAC.
    std::string key;
    for (const char c : mac) {
        if (c == ' ' || c == '\t') continue;
        key += c == '-' ? ':' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return key;
}

// One table row per compared field: the name reported in Change::fields and a pointer to the
// Device string it reads, so the comparison and the DETAILS text walk the same table.
struct FieldOf {
    std::string_view name;
    std::string Device::*member;
};

// The fields compared for Changed, in the order they are reported.
constexpr FieldOf comparedFields[] = {
    {"version", &Device::Version}, {"hostname", &Device::Hostname}, {"osImage", &Device::OSImage},
    {"type", &Device::Type},       {"mac", &Device::MAC},
};

bool sameValue(const FieldOf& field, const Device& a, const Device& b) {
    // The MAC is compared by key, so "AA-BB" before and "aa:bb" after is not reported as a change;
    // every other field must match byte for byte.
    if (field.member == &Device::MAC) return macKey(a.MAC) == macKey(b.MAC);
    return a.*field.member == b.*field.member;
}

// Index pairs (before, after) of the same device; each index appears at most once.
class Pairing {
public:
    // Each flag vector is sized to its list, so every index passed in must be below that list's
    // size. pair() does not check whether an index is already taken; its callers check first.
    Pairing(std::size_t before, std::size_t after) : beforeTaken_(before), afterTaken_(after) {}

    void pair(std::size_t b, std::size_t a) {
        beforeTaken_[b] = afterTaken_[a] = true;
        pairs_.emplace_back(b, a);
    }
    bool beforeTaken(std::size_t b) const { return beforeTaken_[b]; }
    bool afterTaken(std::size_t a) const { return afterTaken_[a]; }
    const std::vector<std::pair<std::size_t, std::size_t>>& pairs() const { return pairs_; }

private:
    // These flags let a pass skip an index already paired in constant time, which is what lets
    // pairByMac pop stale queue entries cheaply.
    std::vector<bool> beforeTaken_, afterTaken_;
    std::vector<std::pair<std::size_t, std::size_t>> pairs_;
};

using IndexQueues = std::map<std::string, std::deque<std::size_t>>;

// Takes the first index queued under key, if any.
std::optional<std::size_t> takeFirst(IndexQueues& queues, const std::string& key) {
    const auto found = queues.find(key);
    if (found == queues.end() || found->second.empty()) return std::nullopt;
    const std::size_t index = found->second.front();
    found->second.pop_front();
    return index;
}

// Within one MAC: the devices at the same address first, then the rest in address order. Every step takes
// from queues, so that even a network where every unit reports the same MAC costs n log n, not n².
void pairByMac(const std::vector<Device>& before, const std::vector<Device>& after, Pairing& pairing) {
    // Because diffScans sorted both lists, every per-MAC list and queue here is in address order.
    // An after index sits both in afterByMacAndIP and in afterByMac, so the second loop must skip
    // the ones the first loop took.
    std::map<std::string, std::vector<std::size_t>> beforeByMac;
    std::map<std::string, IndexQueues> afterByMacAndIP;
    IndexQueues afterByMac;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (auto key = macKey(before[i].MAC); !key.empty()) beforeByMac[key].push_back(i);
    }
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (auto key = macKey(after[i].MAC); !key.empty()) {
            afterByMacAndIP[key][after[i].IP].push_back(i);
            afterByMac[key].push_back(i);
        }
    }
    for (const auto& [key, olds] : beforeByMac) {
        auto sameMac = afterByMacAndIP.find(key);
        if (sameMac == afterByMacAndIP.end()) continue;
        // First loop: each old device takes a new one with the same MAC at its own IP. For
        // example, with old A@.5 and B@.6 and new X@.6 and Y@.9, all sharing one MAC, B pairs with
        // X.
        for (const std::size_t b : olds) {
            if (auto a = takeFirst(sameMac->second, before[b].IP)) pairing.pair(b, *a);
        }
        // Second loop: a leftover old device takes the next untaken new one. In the example, A
        // pops X, finds it taken and drops it, then pops Y, so A is reported as moved to .9. Each
        // new index is popped at most once.
        for (const std::size_t b : olds) {
            if (pairing.beforeTaken(b)) continue;
            std::optional<std::size_t> a;
            do {
                a = takeFirst(afterByMac, key);
            } while (a && pairing.afterTaken(*a));
            // No new device is left under this MAC, so the remaining old ones stay unpaired and
            // become Gone.
            if (!a) break;
            pairing.pair(b, *a);
        }
    }
}

// A device whose MAC is unknown on either side is the one found at the same address.
void pairByIPWithoutMac(const std::vector<Device>& before, const std::vector<Device>& after, Pairing& pairing) {
    // This pass runs after pairByMac, so only devices still unpaired reach it. Old devices are
    // queued by IP, apart by whether they have a MAC.
    IndexQueues withoutMac, withMac;
    for (std::size_t b = 0; b < before.size(); ++b) {
        if (pairing.beforeTaken(b)) continue;
        (macKey(before[b].MAC).empty() ? withoutMac : withMac)[before[b].IP].push_back(b);
    }
    for (std::size_t a = 0; a < after.size(); ++a) {
        if (pairing.afterTaken(a)) continue;
        // A new device first takes a MAC-less old device at its IP. It takes an old device that
        // has a MAC only when it has none itself. Two devices with different known MACs are never
        // paired here, so they come out as Gone and Added.
        auto b = takeFirst(withoutMac, after[a].IP);
        if (!b && macKey(after[a].MAC).empty()) b = takeFirst(withMac, after[a].IP);
        if (b) pairing.pair(*b, a);
    }
}

// Sorting by this value ties on kind in declaration order: at one IP, Added comes before Gone, and
// Moved comes before Changed.
int kindOrder(Change::Kind kind) {
    return static_cast<int>(kind);
}

// A blank value shows as "(empty)", so "version (empty) → 1.3" still reads as a change.
std::string shown(std::string_view value) {
    return value.empty() ? "(empty)" : std::string(value);
}

std::string_view kindName(Change::Kind kind) {
    switch (kind) {
        case Change::Kind::Added:
            return "added";
        case Change::Kind::Gone:
            return "gone";
        case Change::Kind::Moved:
            return "moved";
        case Change::Kind::Changed:
            return "changed";
    }
    return "";
}

// What a device added or gone is: its version and, where known, hostname and image flavour.
std::string summary(const Device& device) {
    // The version always appears, even when blank; the hostname and image appear only when set.
    std::string text = "version " + shown(device.Version);
    if (!device.Hostname.empty()) text += ", hostname " + device.Hostname;
    if (!device.OSImage.empty()) text += ", image " + device.OSImage;
    return text;
}

// For Changed, each name is looked up in comparedFields to read both sides, giving text such as
// "version 1.2 → 1.3, image a → b".
std::string details(const Change& change) {
    switch (change.kind) {
        case Change::Kind::Added:
            return summary(*change.after);
        case Change::Kind::Gone:
            return summary(*change.before);
        case Change::Kind::Moved:
            return "was at " + change.before->IP;
        case Change::Kind::Changed:
            break;
    }
    std::string text;
    for (const std::string& name : change.fields) {
        const auto field = std::find_if(std::begin(comparedFields), std::end(comparedFields),
                                        [&](const FieldOf& f) { return f.name == name; });
        if (!text.empty()) text += ", ";
        // These are the names diffScans took from comparedFields; osImage alone is shown under
        // another word.
        text += fmt::format("{} {} → {}", name == "osImage" ? "image" : name, shown(*change.before.*field->member),
                            shown(*change.after.*field->member));
    }
    return text;
}

}  // namespace

// The lists are taken by value, so sorting them leaves the caller's lists untouched.
std::vector<Change> diffScans(std::vector<Device> before, std::vector<Device> after) {
    // Pairing in address order needs lists in address order; a saved file may have been edited.
    network::sortByIP(before);
    network::sortByIP(after);
    // The MAC pass must run first: the IP pass skips what it took, so a device with a known MAC is
    // paired by IP only when pairByMac found no partner for it.
    Pairing pairing(before.size(), after.size());
    pairByMac(before, after, pairing);
    pairByIPWithoutMac(before, after, pairing);

    std::vector<Change> changes;
    for (const auto& [b, a] : pairing.pairs()) {
        // A pair can give both a Moved and a Changed entry, each carrying both devices.
        if (before[b].IP != after[a].IP) changes.push_back({Change::Kind::Moved, before[b], after[a], {"ip"}});
        Change changed{Change::Kind::Changed, before[b], after[a], {}};
        for (const FieldOf& field : comparedFields) {
            if (!sameValue(field, before[b], after[a])) changed.fields.emplace_back(field.name);
        }
        if (!changed.fields.empty()) changes.push_back(std::move(changed));
    }
    // Unpaired new devices become Added and unpaired old ones Gone.
    for (std::size_t a = 0; a < after.size(); ++a) {
        if (!pairing.afterTaken(a)) changes.push_back({Change::Kind::Added, std::nullopt, after[a], {}});
    }
    for (std::size_t b = 0; b < before.size(); ++b) {
        if (!pairing.beforeTaken(b)) changes.push_back({Change::Kind::Gone, before[b], std::nullopt, {}});
    }
    // ip() is the new address when there is one, so a moved device sorts at its new IP. The stable
    // sort keeps push order for equal IP and kind, such as two Gone devices at one address.
    std::stable_sort(changes.begin(), changes.end(), [](const Change& x, const Change& y) {
        if (x.ip() != y.ip()) return network::ipLess(x.ip(), y.ip());
        return kindOrder(x.kind) < kindOrder(y.kind);
    });
    return changes;
}

json::OrderedJson toJson(const Change& change) {
    json::OrderedJson fields = json::OrderedJson::array();
    for (const std::string& field : change.fields) fields.push_back(field);
    // Keys stay in this order; before and after are JSON null when that side is absent.
    return json::OrderedJson{
        {"change", kindName(change.kind)},
        {"ip", change.ip()},
        {"fields", std::move(fields)},
        {"before", change.before ? network::toJson(*change.before) : json::OrderedJson(nullptr)},
        {"after", change.after ? network::toJson(*change.after) : json::OrderedJson(nullptr)},
    };
}

void printChanges(std::ostream& out, const std::vector<Change>& changes) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(changes.size());
    for (const Change& change : changes) {
        // TYPE and MAC come from the new device when there is one, so a Changed row shows the new
        // MAC; a Gone row uses the old device.
        const Device& device = change.after ? *change.after : *change.before;
        rows.push_back({std::string(kindName(change.kind)), change.ip(), device.Type, device.MAC, details(change)});
    }
    printTable(out, {"CHANGE", "IP", "TYPE", "MAC", "DETAILS"}, rows);
}

}  // namespace kolvia::cli
