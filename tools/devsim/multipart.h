#pragma once

// A streaming reader for a multipart/form-data body that carries one file part, the form a device's upload
// endpoint takes. It passes the file's bytes on as they arrive and holds back only what could be the start
// of the closing delimiter, so a body of any size passes through a few kilobytes of memory.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devsim/config.h"

namespace kolvia::devsim {

// The boundary parameter of a "multipart/form-data; boundary=..." content type.
Expected<std::string> multipart_boundary(std::string_view content_type);

// Undoes the quoting of a header parameter value written as a double-quoted string with backslash escapes
// (\" \\ \n \t \xHH \uHHHH and the other C-style escapes).
Expected<std::string> unquote(std::string_view quoted);

class MultipartReader {
public:
    using DataSink = std::function<bool(std::string_view)>;

    // `on_headers` runs once the part's headers are complete; `on_data` receives the file's bytes.
    MultipartReader(std::string boundary, std::function<Expected<void>()> on_headers, DataSink on_data);

    Expected<void> feed(std::string_view chunk);
    // Checks that the body ended right after the closing delimiter.
    Expected<void> finish();

    // The part's header lines as sent, in order, without their CR LF.
    const std::vector<std::string>& header_lines() const { return header_lines_; }
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive name
    std::string field_name() const { return field_name_; }
    std::optional<std::string> filename() const { return filename_; }

private:
    enum class State {
        Opening,  // expecting "--" boundary CR LF
        Headers,  // collecting header lines up to the empty line
        Data,     // passing file bytes on, watching for CR LF "--" boundary
        Closing,  // after the final boundary: only "--" and an optional CR LF may follow
        Done,
    };

    Expected<void> parse_headers();
    Expected<void> step();

    std::string boundary_;
    std::string delimiter_;  // CR LF "--" boundary
    std::function<Expected<void>()> on_headers_;
    DataSink on_data_;
    State state_ = State::Opening;
    std::string pending_;
    std::vector<std::string> header_lines_;
    std::string field_name_;
    std::optional<std::string> filename_;
};

}  // namespace kolvia::devsim
