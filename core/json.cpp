#include "core/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace kolvia::json {
namespace {

// Only 'A' to 'Z' are folded, so bytes outside ASCII must match exactly.
bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::unexpected<Error> typeMismatch(const Json& value, std::string_view name, std::string_view wanted) {
    return fail("json: cannot unmarshal {} into field {} of type {}", typeName(value), name, wanted);
}

// The shortest text that reads back as the same number, in plain decimals from 1e-6 up to 1e21 ("0", "1", "0.5",
// "0.00001") and in exponent form beyond ("1e-7", "1e+21"): a fraction of progress reads as the page expects it.
std::string numberText(double number) {
    if (!std::isfinite(number)) return "null";  // JSON has no such number
    const double magnitude = std::abs(number);
    // Zero stays in fixed form as "0". For example, 0.5 gives fixed "0.5", while 1e-7 and 1e21
    // fall outside the range and go to scientific form.
    const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    std::array<char, 64> buffer{};
    // With no precision given, to_chars writes the shortest digits that read back to the same
    // double.
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number,
                                       exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buffer.data(), written.ptr);
    // A one-digit negative exponent without its leading zero: "1e-07" is written "1e-7".
    const std::size_t n = text.size();
    // For example, "1e-07" has n=5, with 'e', '-' and '0' at 1, 2 and 3, so erasing index 3 gives
    // "1e-7". "1e+21" and "1.5e-10" don't match and stay as they are.
    if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
    return text;
}

// nlohmann's own text for everything but floating-point numbers, which it writes as "1.0" and "1e-05".
void write(std::string& out, const OrderedJson& value) {
    const auto scalar = [&](const OrderedJson& v) {
        // The output is compact, non-ASCII stays as UTF-8, and invalid UTF-8 becomes U+FFFD
        // instead of throwing.
        out += v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    };
    switch (value.type()) {
        case OrderedJson::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [name, member] : value.items()) {
                if (!first) out += ',';
                first = false;
                // The key is wrapped as a JSON string so it gets the same quoting and escaping as
                // string values.
                scalar(OrderedJson(name));
                out += ':';
                write(out, member);
            }
            out += '}';
            break;
        }
        case OrderedJson::value_t::array: {
            out += '[';
            bool first = true;
            for (const OrderedJson& element : value) {
                if (!first) out += ',';
                first = false;
                write(out, element);
            }
            out += ']';
            break;
        }
        // Only floats take this path; integer and unsigned numbers keep nlohmann's own text
        // through the default case.
        case OrderedJson::value_t::number_float:
            out += numberText(value.get<double>());
            break;
        default:
            scalar(value);
    }
}

}  // namespace

std::string dump(const OrderedJson& value) {
    std::string text;
    write(text, value);
    std::string out;
    out.reserve(text.size());
    // The three characters can only occur inside strings, so replacing every occurrence is exact.
    for (const char c : text) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    // When no exact key exists, the first key in the object's iteration order that folds equal
    // wins.
    if (auto it = object.find(name); it != object.end()) return &*it;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (equalFoldAscii(it.key(), name)) return &*it;
    }
    return nullptr;
}

Json* member(Json& object, std::string_view name) {
    // The const overload does the lookup, and casting away const is sound because object itself is
    // non-const here.
    return const_cast<Json*>(member(std::as_const(object), name));
}

std::string_view typeName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "object";
        case Json::value_t::array:
            return "array";
        case Json::value_t::string:
            return "string";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::binary:
            return "binary";
        case Json::value_t::discarded:
            return "invalid";
        default:
            // Integer, unsigned and floating-point values all report as "number".
            return "number";
    }
}

Status read(const Json& object, std::string_view name, std::string& out) {
    const Json* value = member(object, name);
    // Absent and null are treated alike: out keeps whatever value the caller gave it.
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_string()) return typeMismatch(*value, name, "string");
    out = value->get<std::string>();
    return {};
}

Status read(const Json& object, std::string_view name, std::int64_t& out) {
    const Json* value = member(object, name);
    if (value == nullptr || value->is_null()) return {};
    if (value->is_number_integer()) {
        // An unsigned value such as 9223372036854775808 doesn't fit in int64, so it fails instead
        // of wrapping.
        if (value->is_number_unsigned() &&
            value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail("json: number {} overflows field {} of type int64", value->dump(), name);
        }
        out = value->get<std::int64_t>();
        return {};
    }
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // A float counts only when whole: 3.0 gives 3, 3.5 fails. The 9.2e18 bound stays below the
        // int64 maximum, so the cast that follows is in range.
        if (std::trunc(d) != d || std::abs(d) >= 9.2e18) {
            return fail("json: cannot unmarshal number {} into field {} of type int64", value->dump(), name);
        }
        out = static_cast<std::int64_t>(d);
        return {};
    }
    return typeMismatch(*value, name, "int64");
}

Status read(const Json& object, std::string_view name, double& out) {
    const Json* value = member(object, name);
    if (value == nullptr || value->is_null()) return {};
    // Integers are accepted here too and are converted to double.
    if (!value->is_number()) return typeMismatch(*value, name, "float64");
    out = value->get<double>();
    return {};
}

Status read(const Json& object, std::string_view name, bool& out) {
    const Json* value = member(object, name);
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_boolean()) return typeMismatch(*value, name, "bool");
    out = value->get<bool>();
    return {};
}

}  // namespace kolvia::json
