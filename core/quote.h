#pragma once
#include <string>
#include <string_view>

namespace kolvia {

// A text in double quotes with special characters escaped (\", \\, \n, \t, \xNN for other control bytes and
// invalid UTF-8, \u/\U for non-printable runes), the form error messages use for names taken from outside.
std::string quote(std::string_view text);

}  // namespace kolvia
