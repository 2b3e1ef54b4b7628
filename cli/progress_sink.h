#pragma once
// Shows the progress events of the operations as a bar on standard error, when that is a terminal.

#include <iosfwd>
#include <mutex>
#include <string>

#include "core/events.h"

namespace kolvia::cli {

class ProgressSink : public EventSink {
public:
    explicit ProgressSink(std::ostream& terminal, bool interactive);
    // Decides itself whether the stream is a terminal (standard error only).
    explicit ProgressSink(std::ostream& terminal);

    void emit(std::string_view name, const nlohmann::ordered_json& payload) override;
    // Ends the bar's line, if one was drawn.
    void finish();

private:
    // detail, when given, takes the place of the percentage.
    void draw(const std::string& label, double fraction, const std::string& detail);

    std::mutex mu_;
    std::ostream& terminal_;
    bool interactive_;
    std::string label_;  // label of the bar on screen; empty when none is drawn
};

}  // namespace kolvia::cli
