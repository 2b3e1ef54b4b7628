#pragma once
#include <string>

namespace kolvia::http {

// "404 Not Found": the status code and its standard reason phrase, as error messages show a response's status.
// A code without a known phrase is shown alone ("599").
std::string statusText(long status);

}  // namespace kolvia::http
