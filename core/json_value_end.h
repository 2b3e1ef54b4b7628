#pragma once
// Where the first JSON value of a text ends, found while the text arrives piece by piece. A reader that wants only
// that value can stop reading there, also when the sender keeps the rest of its stream open.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kolvia::json {

// Follows the text's structure only (strings, escapes, brackets, literals, numbers), in constant memory; whether
// the value is valid JSON is the parser's to say. A byte that no JSON value may hold where it stands also ends the
// search, since the text is known to be bad there and the parser gives the reason from what came up to it.
class FirstValueEnd {
public:
    // Reads the next piece of the text. Once the first value ends inside piece, returns how many bytes of piece
    // belong to the text up to and including that end; while the value goes on, nullopt; after the end, 0.
    std::optional<std::size_t> feed(std::string_view piece);

    // The first value has ended.
    bool found() const { return state_ == State::Done; }

private:
    enum class State {
        Before,         // white space (and a byte order mark at the very start) before the value
        ByteOrderMark,  // inside a leading byte order mark
        Literal,        // inside true, false or null
        Number,         // inside a number, which only a byte after it ends
        String,         // inside a string that is the whole value
        StringEscape,   // after a backslash in that string
        Container,      // inside an array or object, outside its strings
        InnerString,    // inside a string of an array or object
        InnerEscape,    // after a backslash in such a string
        Done,           // the value has ended
    };

    // Takes one byte; true when the value ends with it.
    bool take(char c);
    bool start(char c);

    State state_ = State::Before;
    std::size_t seen_ = 0;      // bytes read so far
    std::size_t depth_ = 0;     // open arrays and objects
    std::string_view literal_;  // the literal being matched, and how far
    std::size_t matched_ = 0;
};

}  // namespace kolvia::json
