#include "core/json.h"

#include <cmath>
#include <limits>
#include <utility>

namespace kolvia::json {
namespace {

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

}  // namespace

std::string dump(const OrderedJson& value) {
    const std::string text = value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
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
    if (auto it = object.find(name); it != object.end()) return &*it;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (equalFoldAscii(it.key(), name)) return &*it;
    }
    return nullptr;
}

Json* member(Json& object, std::string_view name) {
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
            return "number";
    }
}

Status read(const Json& object, std::string_view name, std::string& out) {
    const Json* value = member(object, name);
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_string()) return typeMismatch(*value, name, "string");
    out = value->get<std::string>();
    return {};
}

Status read(const Json& object, std::string_view name, std::int64_t& out) {
    const Json* value = member(object, name);
    if (value == nullptr || value->is_null()) return {};
    if (value->is_number_integer()) {
        if (value->is_number_unsigned() &&
            value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail("json: number {} overflows field {} of type int64", value->dump(), name);
        }
        out = value->get<std::int64_t>();
        return {};
    }
    if (value->is_number_float()) {
        const double d = value->get<double>();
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
