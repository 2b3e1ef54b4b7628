/*
 * Checks csvField against a table of inputs and writeCsvRecord on two records. A field holding a
 * comma, a double quote or a line break is put in quotes with its inner quotes doubled; a field
 * whose first character is =, +, -, @, tab or carriage return also gets a single quote before it
 * and is always quoted.
 */
#include "cli/csv.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kolvia::cli {
namespace {

TEST(Csv, FieldsAreQuotedAsRfc4180WantsAndFormulasAreDisarmed) {
    struct Case {
        std::string text;
        std::string field;
    };
    const Case cases[] = {
        {"", ""},
        {"lumox-001", "lumox-001"},
        {"02:4b:56:00:00:01", "02:4b:56:00:00:01"},
        {"Update to 1.10.0", "Update to 1.10.0"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        // What a spreadsheet would evaluate: shown as text behind a single quote, inside quotes.
        {"=1+1", "\"'=1+1\""},
        {"+1", "\"'+1\""},
        {"-1", "\"'-1\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\t=1", "\"'\t=1\""},
        {"\r=1", "\"'\r=1\""},
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        // Only the first character counts.
        {"a=1", "a=1"},
        {"1-2", "1-2"},
        {" =1", " =1"},
    };
    for (const Case& c : cases) EXPECT_EQ(csvField(c.text), c.field) << c.text;
}

TEST(Csv, RecordsEndWithCrLf) {
    std::ostringstream out;
    const std::vector<std::string> header{"ip", "hostname", "update"};
    const std::vector<std::string> row{"10.0.0.1", "=cmd", ""};
    writeCsvRecord(out, header);
    writeCsvRecord(out, row);
    // The empty last field leaves a trailing comma before CRLF, and =cmd is disarmed inside a
    // record just as csvField disarms it alone.
    EXPECT_EQ(out.str(), "ip,hostname,update\r\n10.0.0.1,\"'=cmd\",\r\n");
}

}  // namespace
}  // namespace kolvia::cli
