#pragma once
// The process environment, in UTF-8. On Windows variable names ignore letter case, as the system has it.

#include <optional>
#include <string>
#include <string_view>

namespace kolvia {

// The variable's value; empty when it is unset or empty.
std::string environmentVariable(std::string_view name);

// Sets the variable for this process, or removes it (nullopt). For tests and start-up only: not safe while other
// threads read the environment.
void setEnvironmentVariable(std::string_view name, const std::optional<std::string>& value);

}  // namespace kolvia
