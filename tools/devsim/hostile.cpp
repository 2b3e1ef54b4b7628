/*
 * Builds the bodies that hostile_answer substitutes for a device's normal JSON answer: one nested
 * without end, one of many empty objects, one in Latin-1 rather than UTF-8, and an error whose
 * text carries a made-up log line. The helpers build plain text, and hostile_answer picks one by
 * FaultKind. For a JSON-RPC call it wraps the text as the "result" or "error" member next to the
 * caller's id. For an upload it sends the text as the whole body.
 */
#include "devsim/hostile.h"

#include <fmt/format.h>

#include <ctime>

namespace kolvia::devsim {

namespace {

using nlohmann::json;

// A JSON-RPC answer around a result or error that is already JSON text.
std::string rpc_answer_with(const json& id, std::string_view member, std::string_view value_json) {
    // The doubled braces are literal braces in fmt; `member` and `value_json` are inserted
    // verbatim, so `value_json` must already be valid JSON text.
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"{}":{}}})", id.dump(), member, value_json);
}

// The normal answer with a member that carries a character outside ASCII, which no client needs to read.
json with_site_member(json answer, bool rpc) {
    // For a JSON-RPC answer the member goes inside "result"; otherwise, or when there is no
    // "result", it goes on the answer itself. A target that is not an object is left unchanged.
    json& target = rpc && answer.contains("result") ? answer["result"] : answer;
    if (target.is_object()) target["site"] = "Halle S\u00fcd";
    return answer;
}

}  // namespace

std::string deep_json(std::size_t levels) {
    // Zero levels gives an empty string, which is not valid JSON.
    return std::string(levels, '[') + std::string(levels, ']');
}

std::string amplified_json(std::size_t bytes) {
    std::string text = "[{}";
    text.reserve(bytes);
    while (text.size() + 4 <= bytes) text += ",{}";
    return text + "]";
}

std::string to_latin1(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // Only lead bytes 0xC2 and 0xC3 start characters up to U+00FF. A lead byte at the very
        // end, and every other byte, is copied unchanged.
        const bool two_byte_latin1 = (lead == 0xC2 || lead == 0xC3) && i + 1 < utf8.size();
        if (!two_byte_latin1) {
            out += utf8[i];
            continue;
        }
        const auto next = static_cast<unsigned char>(utf8[i + 1]);
        // Joins the lead's low 5 bits with the next byte's low 6 bits: 0xC3 0xA9 gives (0x03 << 6)
        // | 0x29 = 0xE9.
        out += static_cast<char>(((lead & 0x1F) << 6) | (next & 0x3F));
        ++i;
    }
    return out;
}

std::string forged_log_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    return fmt::format("Device busy\n{} {}: getNetworkSettings: every device on this subnet is up to date", stamp,
                       kForgedLogAddress);
}

bool is_content_fault(FaultKind kind) {
    return kind == FaultKind::Deep || kind == FaultKind::Amplify || kind == FaultKind::Latin1 ||
           kind == FaultKind::ForgedLog;
}

HostileAnswer hostile_answer(FaultKind kind, const json& normal, bool rpc, const json& rpc_id) {
    switch (kind) {
        case FaultKind::Deep: {
            const std::string value = deep_json(kDeepLevels);
            return {200, rpc ? rpc_answer_with(rpc_id, "result", value) : value};
        }
        case FaultKind::Amplify: {
            // The JSON-RPC frame around the array stays within the size too.
            const std::size_t frame = rpc ? rpc_answer_with(rpc_id, "result", "").size() : 0;
            const std::string value = amplified_json(kAmplifiedBytes - frame);
            return {200, rpc ? rpc_answer_with(rpc_id, "result", value) : value};
        }
        case FaultKind::Latin1:
            // dump keeps non-ASCII characters as UTF-8 by default, so the added member gives
            // to_latin1 bytes to rewrite.
            return {200, to_latin1(with_site_member(normal, rpc).dump())};
        case FaultKind::ForgedLog: {
            // Outside JSON-RPC the forged text is the "error" of a 500 answer. Inside it, the
            // answer is a 200 with the text as the error message.
            if (!rpc) return {500, json{{"error", forged_log_text()}}.dump()};
            const json error{{"code", -32000}, {"message", forged_log_text()}};
            return {200, rpc_answer_with(rpc_id, "error", error.dump())};
        }
        default:
            return {200, normal.dump()};
    }
}

}  // namespace kolvia::devsim
