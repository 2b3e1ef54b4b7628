#include "cli/csv.h"

#include <ostream>

namespace kolvia::cli {
namespace {

// The characters with which spreadsheets start a formula (a tab or carriage return before one is skipped by
// some of them, so those lead in too).
bool startsLikeFormula(std::string_view text) {
    return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

bool needsQuotes(std::string_view text) {
    return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

}  // namespace

std::string csvField(std::string_view text) {
    const bool formula = startsLikeFormula(text);
    if (!formula && !needsQuotes(text)) return std::string(text);
    std::string field = "\"";
    if (formula) field += '\'';
    for (const char c : text) {
        if (c == '"') field += '"';
        field += c;
    }
    field += '"';
    return field;
}

void writeCsvRecord(std::ostream& out, std::span<const std::string> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out << ',';
        out << csvField(fields[i]);
    }
    out << "\r\n";
}

}  // namespace kolvia::cli
