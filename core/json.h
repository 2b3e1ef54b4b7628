#pragma once
// The JSON conventions of the program on top of nlohmann/json.
// Writing: compact, members in the order the record's fields are declared (ordered_json), and <, > and &
// escaped as \u003c, \u003e, \u0026 so that JSON can sit inside HTML or script text unchanged.
// Reading: unknown members are ignored, an absent or null member leaves the field empty, and member names match
// regardless of letter case, an exact match preferred.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kolvia::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Numbers that are not whole are written as the shortest decimal that reads back the same, without an exponent
// from 1e-6 up to 1e21; whole numbers held as floating point are written without a fraction ("1", not "1.0").
std::string dump(const OrderedJson& value);

// A list is written as an array, also when it is empty.
template <typename T>
OrderedJson list(const std::vector<T>& items) {
    OrderedJson array = OrderedJson::array();
    for (const auto& item : items) array.push_back(toJson(item));
    return array;
}

// What reading one JSON text may cost. Every text read here comes from outside (a device, a server, the page),
// so a text that needs more fails with an error that names the bound, instead of taking the program down.
struct Limits {
    // Arrays and objects inside each other; no record the program reads is deeper than 4.
    std::size_t maxDepth = 64;
    // Values of every kind, arrays and objects included.
    std::size_t maxValues = 200'000;
    // What the parsed value takes in memory, estimated from its strings, members and elements.
    std::size_t maxBytes = std::size_t{32} << 20;
};

// Parses a whole text within limits; the error says where and why it is not JSON, or which bound it passed.
// Text that is not valid UTF-8 is read all the same: each byte that starts no valid sequence becomes U+FFFD,
// and so does a \u escape of a lone surrogate, so every text in the value is valid UTF-8.
Result<Json> parse(std::string_view text, const Limits& limits = {});

// As parse, for the first JSON value of text; whatever follows it is not looked at (as a streaming decoder reads
// an answer body).
Result<Json> parseFirstValue(std::string_view text, const Limits& limits = {});

// The member named `name` (exact match first, then any letter case), or nullptr. object may be any value.
const Json* member(const Json& object, std::string_view name);
// The same, for taking the member's value out with std::move: a copy of a value is recursive.
Json* member(Json& object, std::string_view name);

// Read member `name` of object into out. Absent or null leaves out as it is; a value of another type fails with
// "json: cannot unmarshal <type> into field <name> of type <type>".
Status read(const Json& object, std::string_view name, std::string& out);
Status read(const Json& object, std::string_view name, std::int64_t& out);
Status read(const Json& object, std::string_view name, double& out);
Status read(const Json& object, std::string_view name, bool& out);

// The JSON type name used in error messages ("string", "number", "object", ...).
std::string_view typeName(const Json& value);

}  // namespace kolvia::json
