// Reading JSON from outside within bounds. nlohmann's own DOM parser would build any depth and size it is given,
// and a value built 400,000 levels deep cannot even be copied (the copy recurses); this builder stops at the first
// bound instead. Parsing itself is nlohmann's SAX parser, which is iterative.
#include <algorithm>
#include <optional>
#include <vector>

#include "core/json.h"
#include "core/utf8.h"

namespace kolvia::json {
namespace {

// Rough costs in bytes of the parts of a parsed value on a 64-bit libstdc++, allocator overhead included.
constexpr std::size_t valueCost = sizeof(Json);
constexpr std::size_t allocationCost = 16;
constexpr std::size_t shortStringBytes = 15;  // kept inside the string object itself
constexpr std::size_t stringCost = sizeof(std::string) + allocationCost;
constexpr std::size_t objectCost = sizeof(Json::object_t) + allocationCost;
constexpr std::size_t memberCost = 32 + sizeof(std::string) + allocationCost;  // a tree node holding key and value
constexpr std::size_t arrayCost = sizeof(Json::array_t) + allocationCost;

std::size_t textCost(const std::string& text) {
    return text.size() > shortStringBytes ? text.size() + 1 + allocationCost : 0;
}

// Builds the value as nlohmann's DOM parser does, and gives up at the first bound it passes.
class BoundedBuilder {
public:
    explicit BoundedBuilder(const Limits& limits) : limits_(limits) {}

    bool null() { return put(Json(nullptr), 0) != nullptr; }
    bool boolean(bool value) { return put(Json(value), 0) != nullptr; }
    bool number_integer(Json::number_integer_t value) { return put(Json(value), 0) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value), 0) != nullptr; }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return put(Json(value), 0) != nullptr; }
    bool string(Json::string_t& value) {
        const std::size_t cost = stringCost + textCost(value);
        return put(Json(std::move(value)), cost) != nullptr;
    }
    bool binary(Json::binary_t&) { return stop("json: binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json(Json::value_t::object), objectCost); }
    bool key(Json::string_t& name) {
        if (!charge(memberCost + textCost(name))) return false;
        // A repeated name replaces the earlier member, as the reader has always done.
        slot_ = &stack_.back()->get_ref<Json::object_t&>()[std::move(name)];
        return true;
    }
    bool end_object() { return close(); }

    bool start_array(std::size_t) { return open(Json(Json::value_t::array), arrayCost); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
        std::string why = e.what();
        // nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest is the reason.
        if (auto pos = why.find("] "); pos != std::string::npos) why.erase(0, pos + 2);
        failure_ = std::move(why);
        return false;
    }

    Json take() { return std::move(root_); }
    Error failure() const { return Error(failure_.value_or("json: the text ended early")); }

private:
    bool stop(std::string why) {
        failure_ = std::move(why);
        return false;
    }

    bool charge(std::size_t bytes) {
        bytes_ += bytes;
        if (bytes_ > limits_.maxBytes) {
            return stop(fmt::format("json: value would take more than {} bytes of memory", limits_.maxBytes));
        }
        return true;
    }

    // Places a value where the text puts it: the root, the next element of an array, or the member just named.
    Json* place(Json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    // The value's place, or nullptr when a bound stops the reading.
    Json* put(Json&& value, std::size_t extraCost) {
        if (++values_ > limits_.maxValues) {
            stop(fmt::format("json: more than {} values", limits_.maxValues));
            return nullptr;
        }
        // An element of an array costs its slot in the array's storage, which may be up to twice the size needed.
        const bool inArray = !stack_.empty() && stack_.back()->is_array();
        if (!charge(valueCost * (inArray ? 2 : 1) + extraCost)) return nullptr;
        return place(std::move(value));
    }

    bool open(Json&& container, std::size_t cost) {
        if (stack_.size() >= limits_.maxDepth) {
            return stop(fmt::format("json: nested deeper than {} levels", limits_.maxDepth));
        }
        // The container's parent gets nothing new until the container is closed, so its place stays valid.
        Json* placed = put(std::move(container), cost);
        if (placed == nullptr) return false;
        stack_.push_back(placed);
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    const Limits& limits_;
    Json root_;
    std::vector<Json*> stack_;
    Json* slot_ = nullptr;  // the value of the object member whose name came last
    std::size_t values_ = 0;
    std::size_t bytes_ = 0;
    std::optional<std::string> failure_;
};

// Rewrites what a strict parser refuses although a lenient reader takes it: bytes that are no UTF-8 inside a
// string, and \u escapes of lone surrogates. Both become U+FFFD. Returns nothing when the text needs no change,
// which is almost always, so that a large answer is not copied for nothing.
std::optional<std::string> repairedText(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    bool changed = false;
    const auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
        if (!changed) out.reserve(text.size() + 16);
        changed = true;
        out.append(text.substr(copied, at - copied));
        out += with;
        copied = at + length;
    };
    const auto hexUnit = [&](std::size_t at) -> std::optional<unsigned> {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
        unsigned unit = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k) {
            const char c = text[k];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return std::nullopt;
            unit = unit * 16 + static_cast<unsigned>(digit);
        }
        return unit;
    };
    const auto isHigh = [](unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
    const auto isLow = [](unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };

    bool inString = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (!inString) {
            // Outside strings only ASCII is JSON; whatever else stands there is the parser's to refuse.
            inString = c == '"';
            ++i;
            continue;
        }
        if (c == '"') {
            inString = false;
            ++i;
        } else if (c == '\\') {
            const std::optional<unsigned> unit = hexUnit(i);
            if (!unit) {
                i += 2;  // a short escape, or a broken one that the parser reports
            } else if (isHigh(*unit)) {
                const std::optional<unsigned> next = hexUnit(i + 6);
                if (next && isLow(*next)) {
                    i += 12;
                } else {
                    replace(i, 6, "\\ufffd");
                    i += 6;
                }
            } else {
                if (isLow(*unit)) replace(i, 6, "\\ufffd");
                i += 6;
            }
        } else if (static_cast<unsigned char>(c) < 0x80) {
            ++i;
        } else {
            char32_t rune = 0;
            const std::size_t length = decodeUtf8(text.substr(i), rune);
            if (length == 0) {
                replace(i, 1, "\uFFFD");
                ++i;
            } else {
                i += length;
            }
        }
    }
    if (!changed) return std::nullopt;
    out.append(text.substr(std::min(copied, text.size())));
    return out;
}

enum class Trailing { Refused, Ignored };

Result<Json> parseWithin(std::string_view text, const Limits& limits, Trailing trailing) {
    const std::optional<std::string> repaired = repairedText(text);
    const std::string_view input = repaired ? std::string_view(*repaired) : text;
    BoundedBuilder builder(limits);
    const bool strict = trailing == Trailing::Refused;
    if (!Json::sax_parse(input.begin(), input.end(), &builder, Json::input_format_t::json, strict)) {
        return std::unexpected(builder.failure());
    }
    return builder.take();
}

}  // namespace

Result<Json> parse(std::string_view text, const Limits& limits) {
    return parseWithin(text, limits, Trailing::Refused);
}

Result<Json> parseFirstValue(std::string_view text, const Limits& limits) {
    return parseWithin(text, limits, Trailing::Ignored);
}

}  // namespace kolvia::json
