/*
 * Finds, byte by byte across pieces, where the first JSON value of a streamed text ends. feed
 * hands each byte to take, which dispatches on state_; in Before, the first byte that is not white
 * space goes to start, which picks the state for the value's kind. Only state_, seen_, depth_,
 * literal_ and matched_ carry over between pieces, so a value may be split at any byte.
 */
#include "core/json_value_end.h"

namespace kolvia::json {
namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool continuesNumber(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

std::optional<std::size_t> FirstValueEnd::feed(std::string_view piece) {
    // The value ended in an earlier piece, so no byte of this one belongs to it.
    if (state_ == State::Done) return 0;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const bool ends = take(piece[i]);
        ++seen_;
        if (ends) {
            state_ = State::Done;
            // The count includes the ending byte: for "[1] x" the value ends at index 2 and 3 is
            // returned.
            return i + 1;
        }
    }
    return std::nullopt;
}

bool FirstValueEnd::take(char c) {
    switch (state_) {
        case State::Before:
            if (isWhiteSpace(c)) return false;
            // The parser skips a byte order mark, but only as the text's very first bytes.
            if (seen_ == 0 && c == byteOrderMark[0]) {
                state_ = State::ByteOrderMark;
                matched_ = 1;
                return false;
            }
            return start(c);
        case State::ByteOrderMark:
            // A byte that starts like a byte order mark but then differs ends the search there,
            // and the parser gives the reason.
            if (c != byteOrderMark[matched_]) return true;
            if (++matched_ == byteOrderMark.size()) state_ = State::Before;
            return false;
        case State::Literal:
            if (c != literal_[matched_]) return true;
            // For "null", start has taken the 'n' with matched_ at 1, and the value ends on the
            // second 'l' when matched_ reaches 4.
            return ++matched_ == literal_.size();
        // A number at the end of a piece is known to end only when the next byte arrives:
        // feed("12") gives nullopt, then feed(" ") gives 1.
        case State::Number:
            // The byte after the number ends it; the parser reads the number and leaves that byte alone.
            return !continuesNumber(c);
        case State::String:
            if (c == '\\') state_ = State::StringEscape;
            return c == '"';
        case State::StringEscape:
            state_ = State::String;
            return false;
        case State::Container:
            if (c == '"') {
                state_ = State::InnerString;
            } else if (c == '[' || c == '{') {
                ++depth_;
            } else if (c == ']' || c == '}') {
                // Brackets of either kind count alike; whether they pair up is the parser's to
                // check.
                return --depth_ == 0;
            }
            return false;
        case State::InnerString:
            if (c == '\\') state_ = State::InnerEscape;
            if (c == '"') state_ = State::Container;
            return false;
        case State::InnerEscape:
            state_ = State::InnerString;
            return false;
        case State::Done:
            return false;
    }
    return false;
}

bool FirstValueEnd::start(char c) {
    switch (c) {
        case '[':
        case '{':
            state_ = State::Container;
            depth_ = 1;
            return false;
        case '"':
            state_ = State::String;
            return false;
        case 't':
            literal_ = "true";
            break;
        case 'f':
            literal_ = "false";
            break;
        case 'n':
            literal_ = "null";
            break;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                state_ = State::Number;
                return false;
            }
            return true;  // no JSON value starts so
    }
    state_ = State::Literal;
    matched_ = 1;
    return false;
}

}  // namespace kolvia::json
