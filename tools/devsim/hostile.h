#pragma once

// Answers and greetings that no real device gives but that a scan meets on a real network all the same: values
// nested beyond reason, answers that swell once parsed, Latin-1 where UTF-8 belongs, error messages that forge
// log lines, greetings without end.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "devsim/config.h"

namespace kolvia::devsim {

// Sizes of the hostile answers: inside the 1 MiB that a client reads of an answer, so that only parsing can
// protect it.
inline constexpr std::size_t kDeepLevels = 400'000;
inline constexpr std::size_t kAmplifiedBytes = 1'040'000;
inline constexpr std::size_t kLongLineBytes = std::size_t{1} << 20;

// The address that the forged log line names.
inline constexpr std::string_view kForgedLogAddress = "127.0.0.99";

// "[[[...]]]", `levels` deep.
std::string deep_json(std::size_t levels);

// "[{},{},...]", as close to `bytes` long as it gets without passing it.
std::string amplified_json(std::size_t bytes);

// The UTF-8 text with every character up to U+00FF written as its one Latin-1 byte.
std::string to_latin1(std::string_view utf8);

// An error message whose second line looks like a line of the program's log, dated now.
std::string forged_log_text();

struct HostileAnswer {
    int status = 200;
    std::string body;
};

// The answer a content fault (Deep, Amplify, Latin1, ForgedLog) gives in place of `normal`: for a JSON-RPC call
// (rpc) its "result" or "error" is replaced, for an upload the whole answer.
HostileAnswer hostile_answer(FaultKind kind, const nlohmann::json& normal, bool rpc, const nlohmann::json& rpc_id);

// True for the faults that hostile_answer serves.
bool is_content_fault(FaultKind kind);

}  // namespace kolvia::devsim
