#pragma once
#include <string>
#include <string_view>

namespace kolvia::http {

// "404 Not Found": the status code and its reason phrase, as error messages show a response's status. The phrase
// is the server's (already cleaned with cleanReasonPhrase) when it sent one, else the standard phrase of the code;
// a code without either is shown alone ("599").
std::string statusText(long status, std::string_view reason = {});

// A reason phrase from a status line made fit to show and log: blanks around it trimmed, invalid UTF-8 and
// characters that are not printable (controls, direction overrides, line separators) replaced by U+FFFD, and cut
// after about 100 bytes, with "…" marking the cut. The phrase comes from the server, so it is outside input.
std::string cleanReasonPhrase(std::string_view raw);

}  // namespace kolvia::http
