#pragma once
// What one answer of a device may cost the program: the bytes of it that are read, and what reading them as JSON
// may build. Every device is outside input, and a hostile one must cost no more than its own row.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace kolvia::network {

// The most of an answer that is read; anything beyond is left unread.
inline constexpr std::size_t maxAnswerBytes = std::size_t{1} << 20;

// JSON-RPC and upload answers are a few hundred bytes and at most 4 levels deep. 10,000 values of a 1 MiB
// answer such as [{},{},...] take about 1 MB in memory; all 350,000 of them would take 30 MB.
inline constexpr json::Limits answerLimits{
    .maxDepth = 64,
    .maxValues = 10'000,
    .maxBytes = std::size_t{4} << 20,
};

// An answer's body as it arrives, kept up to maxAnswerBytes.
class AnswerBody {
public:
    // Keeps the chunk, or what of it still fits; a chunk that does not fit fails, which stops the transfer, so
    // that the rest is never read.
    Status append(std::string_view chunk);

    const std::string& text() const { return text_; }
    std::string take() { return std::move(text_); }
    // The answer went on beyond maxAnswerBytes.
    bool cut() const { return cut_; }

private:
    std::string text_;
    bool cut_ = false;
};

}  // namespace kolvia::network
