/*
 * Maps each bridge name to a call on App. dispatch finds the binding by a linear search on its
 * name, and checkArgs checks the JSON array's length and each element's type against the binding's
 * params. Only after that does the binding's lambda read its arguments and turn the App result
 * into JSON. Lists go through json::list, results that are only a Status become null, and errors
 * pass through unchanged.
 */
#include "app/bindings.h"

#include <algorithm>

#include "core/quote.h"

namespace kolvia::app {
namespace {

std::string_view typeName(ParamType type) {
    switch (type) {
        case ParamType::String:
            return "string";
    }
    // Reached only for a ParamType value that the switch has no case for.
    return "value";
}

bool matches(ParamType type, const json::Json& value) {
    switch (type) {
        case ParamType::String:
            return value.is_string();
    }
    return false;
}

template <typename T>
Result<json::OrderedJson> asList(Result<std::vector<T>> result) {
    // An error passes through unchanged; a value becomes a JSON list of its elements.
    if (!result) return std::unexpected(result.error());
    return json::list(*result);
}

Result<json::OrderedJson> asNull(Status status) {
    if (!status) return std::unexpected(status.error());
    return json::OrderedJson(nullptr);
}

std::string stringArg(const json::Json& args, std::size_t index) {
    // Relies on checkArgs having already confirmed that the element exists and is a string.
    return args.at(index).get<std::string>();
}

Status checkArgs(const Binding& binding, const json::Json& args) {
    if (!args.is_array()) return fail("{}: arguments must be a list", binding.name);
    if (args.size() != binding.params.size()) {
        return fail("{} takes {} argument(s), got {}", binding.name, binding.params.size(), args.size());
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!matches(binding.params[i], args[i])) {
            // Positions are reported counting from 1, so the element at index 0 is called argument
            // 1.
            return fail("{}: argument {} must be a {}, got {}", binding.name, i + 1, typeName(binding.params[i]),
                        json::typeName(args[i]));
        }
    }
    return {};
}

}  // namespace

const std::vector<Binding>& bindings() {
    using P = ParamType;
    // Built once, on the first call, and returned by reference to every caller after that.
    static const std::vector<Binding> table = {
        {"main.App.Version",
         {},
         [](App& app, const json::Json&) -> Result<json::OrderedJson> { return app.Version(); }},
        {"main.App.Subnets", {}, [](App& app, const json::Json&) { return asList(app.Subnets()); }},
        {"main.App.ValidateCIDR",
         {P::String},
         [](App& app, const json::Json& args) { return asNull(app.ValidateCIDR(stringArg(args, 0))); }},
        {"main.App.Scan",
         {P::String},
         [](App& app, const json::Json& args) { return asList(app.Scan(stringArg(args, 0))); }},
        {"main.App.CancelScan",
         {},
         [](App& app, const json::Json&) -> Result<json::OrderedJson> {
             // CancelScan returns nothing, so the bridge answers null.
             app.CancelScan();
             return json::OrderedJson(nullptr);
         }},
        {"main.App.LatestReleases",
         {},
         [](App& app, const json::Json&) -> Result<json::OrderedJson> { return json::list(app.LatestReleases()); }},
        {"main.App.Update",
         {P::String, P::String, P::String},
         [](App& app, const json::Json& args) {
             // The arguments are the device IP, the device type and the release name, in the order
             // Update takes them.
             return asNull(app.Update(stringArg(args, 0), stringArg(args, 1), stringArg(args, 2)));
         }},
    };
    return table;
}

Result<json::OrderedJson> dispatch(App& app, std::string_view name, const json::Json& args) {
    const auto& table = bindings();
    const auto it = std::find_if(table.begin(), table.end(), [&](const Binding& b) { return b.name == name; });
    // Names must match exactly, and an unknown name fails before any argument is looked at.
    if (it == table.end()) return fail("unknown operation {}", quote(name));
    // A count or type mismatch ends dispatch here with the message from checkArgs, so call only
    // ever receives checked arguments.
    TRY(checkArgs(*it, args));
    return it->call(app, args);
}

}  // namespace kolvia::app
