/*
 * Appends chunks until the total reaches maxAnswerBytes, keeping the part of an oversized chunk
 * that fits and marking the body cut.
 */
#include "network/answer.h"

namespace kolvia::network {

Status AnswerBody::append(std::string_view chunk) {
    const std::size_t room = maxAnswerBytes - text_.size();
    text_.append(chunk.substr(0, room));
    if (chunk.size() <= room) return {};
    cut_ = true;
    return fail("answer larger than {} bytes", maxAnswerBytes);
}

}  // namespace kolvia::network
