#pragma once
// The operations the page can call, by their bridge names ("main.App.Scan"), with their parameters checked and
// their results turned into JSON. Any shell sits on this table; it only carries the calls and the answers.

#include <functional>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "core/json.h"

namespace kolvia::app {

enum class ParamType { String };

struct Binding {
    std::string_view name;
    std::vector<ParamType> params;
    // Called with arguments already checked against params; returns the result as JSON (null for none).
    std::function<Result<json::OrderedJson>(App&, const json::Json& args)> call;
};

const std::vector<Binding>& bindings();

// Calls the operation `name` with the JSON array `args`. Fails when the name is unknown or the arguments do not
// match the operation's parameters in count and type; otherwise returns what the operation returns.
Result<json::OrderedJson> dispatch(App& app, std::string_view name, const json::Json& args);

}  // namespace kolvia::app
