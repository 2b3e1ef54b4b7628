// version, subnets and validate: the three small operations.
#include "cli/basic_commands.h"

#include <fmt/ostream.h>

#include <ostream>

#include "core/json.h"

namespace kolvia::cli {

int versionCommand(Invocation& call) {
    const std::string version = call.app.Version();
    // With --json the version goes through json::dump as a JSON string; otherwise it is printed as
    // it is.
    call.out << (call.json ? json::dump(version) : version) << '\n';
    return exitOk;
}

int subnetsCommand(Invocation& call) {
    auto subnets = call.app.Subnets();
    // reportFailure prints the error and gives exitFailed.
    if (!subnets) return reportFailure(call, subnets.error());
    if (call.json) {
        // JSON is written before the empty check, so an empty list still comes out as JSON rather
        // than the sentence below.
        call.out << json::dump(json::list(*subnets)) << '\n';
        return exitOk;
    }
    if (subnets->empty()) {
        call.out << "No IPv4 networks found on this machine's adapters.\n";
        return exitOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& subnet : *subnets) rows.push_back({subnet.Network, subnet.Name});
    printTable(call.out, {"NETWORK", "ADAPTER"}, rows);
    return exitOk;
}

int validateCommand(Invocation& call) {
    // The table in commands.cpp gives validate exactly one argument, so at(0) is there.
    if (auto valid = call.app.ValidateCIDR(call.args.at(0)); !valid) return reportFailure(call, valid.error());
    // A valid subnet has no value to return, so JSON prints null.
    call.out << (call.json ? "null" : fmt::format("{} is a valid subnet", call.args.at(0))) << '\n';
    return exitOk;
}

}  // namespace kolvia::cli
