#pragma once
// CSV as RFC 4180 describes it, made safe to open in a spreadsheet: device texts come from the network, and a
// cell that starts like a formula would otherwise be run as one.

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace kolvia::cli {

// One field: in double quotes (inner quotes doubled) when it holds a comma, a quote or a line break. A field
// that starts with =, +, -, @, a tab or a carriage return gets a single quote in front and is quoted, so that a
// spreadsheet shows it as text instead of evaluating it.
std::string csvField(std::string_view text);

// One record: the fields joined by commas, ended by CR LF.
void writeCsvRecord(std::ostream& out, std::span<const std::string> fields);

}  // namespace kolvia::cli
