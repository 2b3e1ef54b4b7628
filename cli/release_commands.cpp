// releases and update: App::LatestReleases and App::Update from a terminal.
#include "cli/release_commands.h"


#include <ostream>

#include <fmt/ostream.h>

#include "core/json.h"

namespace kolvia::cli {

int releasesCommand(Invocation& call) {
    const std::vector<releases::Release> latest = call.app.LatestReleases();
    if (call.json) {
        call.out << json::dump(json::list(latest)) << '\n';
        return exitOk;
    }
    if (latest.empty()) {
        call.out << "No releases found.\n";
        return exitOk;
    }
    std::vector<std::vector<std::string>> rows;
    rows.reserve(latest.size());
    for (const auto& r : latest) rows.push_back({r.Type, r.Kind, r.Version, r.Name, std::to_string(r.Size)});
    printTable(call.out, {"TYPE", "KIND", "VERSION", "NAME", "SIZE"}, rows);
    return exitOk;
}

int updateCommand(Invocation& call) {
    const std::string& ip = call.args.at(0);
    const std::string& name = call.args.at(2);
    const Status updated = call.app.Update(ip, call.args.at(1), name);
    call.finishProgress();
    if (!updated) return reportFailure(call, updated.error());
    fmt::print(call.out, "{} was sent to {}; the device installs it and restarts soon.\n", name, ip);
    return exitOk;
}

}  // namespace kolvia::cli
