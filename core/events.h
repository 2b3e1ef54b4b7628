#pragma once
#include <nlohmann/json.hpp>
#include <string_view>

namespace kolvia {

// Receives the events that operations emit ("scan:progress", "update:progress"): the window's bridge in the
// windowed program, a progress printer in the command-line program, a recorder in tests.
class EventSink {
public:
    virtual ~EventSink() = default;
    // Called from any thread; the payload is the event's one value.
    virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace kolvia
