// releases and update: App::LatestReleases and App::Update from a terminal.
#include "cli/release_commands.h"

#include <fmt/ostream.h>

#include <ostream>

#include "cli/wait_option.h"
#include "core/json.h"
#include "releases/sources.h"

namespace kolvia::cli {

// With --json an empty list is still printed as "[]"; the table form prints a sentence instead.
// SIZE is the raw number from to_string.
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
    const std::string& type = call.args.at(1);
    const std::string& name = call.args.at(2);
    // The wait option is checked before Update, so a bad duration fails before anything is sent to
    // the device.
    const WaitChoice wait = waitChoice(call);
    if (!wait.error.empty()) return usageError(call, fmt::format("update: {}", wait.error));

    const Status updated = call.app.Update(ip, type, name);
    // Ends the bar's line before the result goes to standard output.
    call.finishProgress();
    if (!updated) return reportFailure(call, updated.error());
    // An empty limit means --wait was not given, so the command succeeds once the release is sent.
    if (!wait.limit) {
        fmt::print(call.out, "{} was sent to {}; the device installs it and restarts soon.\n", name, ip);
        return exitOk;
    }

    fmt::print(call.out, "{} was sent to {}; waiting for it to come back with the release.\n", name, ip);
    // Flushed so that the message shows before the wait, which can be long.
    call.out.flush();
    // Update found the name among the newest releases of this type, so it holds a version.
    const std::string version = releases::versionInName(type, name).value_or("");
    const Status verified = call.app.VerifyUpdate(ip, type, version, *wait.limit);
    call.finishProgress();
    // Wrapped with the address so that the failure names the device.
    if (!verified) return reportFailure(call, verified.error().wrap(ip));
    fmt::print(call.out, "{} is back with version {}: the update is verified.\n", ip, version);
    return exitOk;
}

}  // namespace kolvia::cli
