// update-all: every outdated device of some subnets brought to the newest release, a few at a time.
#include "cli/update_all_command.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <atomic>
#include <charconv>
#include <istream>
#include <ostream>
#include <variant>

#include "app/fleet.h"
#include "cli/fleet_display.h"
#include "cli/interrupt.h"
#include "cli/subnet_scan.h"
#include "cli/wait_option.h"
#include "core/json.h"
#include "core/quote.h"

namespace kolvia::cli {
namespace {

// The number of updates run at once when --jobs is not given.
constexpr std::size_t defaultJobs = 4;
// More at once would only make the uploads share the same links; the bound also keeps a typo from opening
// thousands of connections.
constexpr std::size_t maxJobs = 64;

// plan goes to planUpdates, jobs and wait go to FleetOptions, and dryRun and yes decide whether to
// run at all and whether to ask.
struct Choices {
    app::PlanOptions plan;
    std::size_t jobs = defaultJobs;
    std::optional<std::chrono::milliseconds> wait;
    bool dryRun = false;
    bool yes = false;
};

// The options, or the usage error's message.
std::variant<Choices, std::string> readChoices(const Invocation& call) {
    // Checks run in the order --type, --jobs, --wait, and the first failure is the message
    // returned.
    Choices choices;
    if (call.has("--type")) {
        const std::string type = call.value("--type");
        // The type must match exactly, capitals included.
        if (type != "Lumox" && type != "Halvo")
            return fmt::format("update-all: --type is Lumox or Halvo, not {}", quote(type));
        choices.plan.type = type;
    }
    choices.plan.allowMove = call.has("--allow-move");
    if (call.has("--jobs")) {
        const std::string text = call.value("--jobs");
        std::size_t jobs = 0;
        // The end check rejects trailing text such as "4x" or "8 ", and the range check rejects
        // "0" and "65".
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), jobs);
        if (ec != std::errc{} || end != text.data() + text.size() || jobs < 1 || jobs > maxJobs) {
            return fmt::format("update-all: --jobs is a number from 1 to {}, not {}", maxJobs, quote(text));
        }
        choices.jobs = jobs;
    }
    const WaitChoice wait = waitChoice(call);
    // An error from waitChoice is returned as it is, prefixed with the command name; with no
    // --wait, limit stays nullopt and nothing is waited for.
    if (!wait.error.empty()) return fmt::format("update-all: {}", wait.error);
    choices.wait = wait.limit;
    choices.dryRun = call.has("--dry-run");
    choices.yes = call.has("--yes");
    return choices;
}

std::string versionText(const std::string& version) {
    return version.empty() ? "?" : version;
}

void printPlan(std::ostream& out, const app::FleetPlan& plan) {
    std::vector<std::vector<std::string>> rows;
    for (const app::FleetEntry& e : plan.entries) {
        rows.push_back({e.device.IP, e.device.Type, e.device.Hostname,
                        versionText(e.device.Version) + " -> " + e.release.Version, e.release.Name,
                        e.move ? "yes" : "no", e.status == app::FleetStatus::Skipped ? resultText(e) : "planned"});
    }
    // The table is printed only when there are entries; a skipped entry's PLAN column shows its
    // reason through resultText.
    if (!rows.empty()) printTable(out, {"IP", "TYPE", "HOSTNAME", "FROM -> TO", "RELEASE", "MOVE", "PLAN"}, rows);
    const std::size_t planned = app::countStatus(plan.entries, app::FleetStatus::Planned);
    const std::size_t skipped = app::countStatus(plan.entries, app::FleetStatus::Skipped);
    fmt::print(out, "{} to update, {} skipped; {} up to date, {} without a known release or version.\n", planned,
               skipped, plan.upToDate, plan.unknown);
}

void printResults(std::ostream& out, const std::vector<app::FleetEntry>& entries) {
    std::vector<std::vector<std::string>> rows;
    for (const app::FleetEntry& e : entries) {
        rows.push_back({e.device.IP, e.device.Type, e.device.Hostname, versionText(e.device.Version), e.release.Version,
                        resultText(e)});
    }
    printTable(out, {"IP", "TYPE", "HOSTNAME", "FROM", "TO", "RESULT"}, rows);
    std::vector<std::string> counts;
    // Only statuses with a nonzero count are listed, in this order; with no entries the line is a
    // lone ".".
    for (const auto status :
         {app::FleetStatus::Verified, app::FleetStatus::Updated, app::FleetStatus::Failed, app::FleetStatus::Skipped}) {
        if (const std::size_t n = app::countStatus(entries, status))
            counts.push_back(fmt::format("{} {}", n, app::to_string(status)));
    }
    fmt::print(out, "{}.\n", fmt::join(counts, ", "));
}

// True when the person at the terminal agreed.
bool confirmed(Invocation& call, std::size_t planned) {
    // The prompt goes to standard error, so standard output holds only the plan and the results;
    // the flush shows the prompt before the read blocks.
    fmt::print(call.err, "Update {} device{}? [y/N] ", planned, planned == 1 ? "" : "s");
    call.err.flush();
    std::string answer;
    // End of input or a read error counts as a refusal.
    if (!std::getline(*call.terminal.in, answer)) return false;
    // Only these exact spellings agree; " y" or "yEs" is a no.
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

// Every update that was planned succeeded: handed over, and back with its release when waited for.
bool allSucceeded(const std::vector<app::FleetEntry>& entries, const std::vector<bool>& wasPlanned, bool waited) {
    // Only entries planned before the run are checked, so skipped ones never fail the exit code.
    // With --wait an entry must reach Verified, and Updated alone is not enough.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!wasPlanned[i]) continue;
        const app::FleetStatus wanted = waited ? app::FleetStatus::Verified : app::FleetStatus::Updated;
        if (entries[i].status != wanted) return false;
    }
    return true;
}

}  // namespace

const std::vector<Option>& updateAllOptions() {
    static const std::vector<Option> options = {
        {"--type", Option::Takes::Value, "TYPE", "only devices of this type: Lumox or Halvo"},
        {"--allow-move", Option::Takes::Nothing, "", "also move old Halvo devices to the A/B image"},
        {"--jobs", Option::Takes::Value, "N", "updates at once (default 4, at most 64)"},
        waitOption,
        {"--dry-run", Option::Takes::Nothing, "", "print the plan and stop"},
        {"--yes", Option::Takes::Nothing, "", "update without asking (needed without a terminal)"},
    };
    return options;
}

int updateAllCommand(Invocation& call) {
    const auto read = readChoices(call);
    // A string in the variant means a usage error, so the get below is reached only with valid
    // choices.
    if (const auto* why = std::get_if<std::string>(&read)) return usageError(call, *why);
    const Choices& choices = std::get<Choices>(read);

    // Every subnet is checked before any scan, so all invalid ones are reported and nothing is
    // probed.
    if (auto invalid = invalidSubnets(call.app, call.args); !invalid.empty()) return reportFailures(call, invalid);
    auto scan = scanSubnets(call, call.args);
    if (!scan) return reportFailure(call, scan.error());
    // A cancelled scan holds only part of the devices, so no plan is made from it.
    if (scan->interrupted) {
        call.err << "Scan cancelled; nothing was updated.\n";
        return exitFailed;
    }
    app::FleetPlan plan = app::planUpdates(scan->devices, call.app.LatestReleases(), choices.plan);
    const std::size_t planned = app::countStatus(plan.entries, app::FleetStatus::Planned);

    // For a dry run, or when nothing is planned, the plan is printed (a JSON list or a table) and
    // the command ends with exit 0 without asking.
    if (choices.dryRun || planned == 0) {
        if (call.json) {
            call.out << json::dump(json::list(plan.entries)) << '\n';
        } else {
            printPlan(call.out, plan);
            if (planned == 0) call.out << "Nothing to update.\n";
        }
        return exitOk;
    }
    // In JSON mode the plan is not printed here; the entries come out once, after the run, with
    // their results.
    if (!call.json) printPlan(call.out, plan);
    call.out.flush();
    if (!choices.yes) {
        // With no interactive terminal or no input stream, there is nobody to ask, so --yes is
        // required.
        if (!call.terminal.interactive || call.terminal.in == nullptr) {
            return usageError(call, fmt::format("update-all: not asking without a terminal; add --yes to update {} "
                                                "device{}",
                                                planned, planned == 1 ? "" : "s"));
        }
        if (!confirmed(call, planned)) {
            call.err << "Nothing was updated.\n";
            return exitFailed;
        }
    }

    // verify stays unset unless --wait was given; the download limit is fixed at 600 seconds.
    app::FleetOptions options{.jobs = choices.jobs,
                              .verify = std::nullopt,
                              .upgrade = call.app.upgradeOptions(),
                              .downloadTimeLimit = std::chrono::seconds(600)};
    if (choices.wait) {
        options.verify = call.app.verifyOptions();
        options.verify->limit = *choices.wait;
    }
    std::vector<bool> wasPlanned;
    // This snapshot is taken before the run because the run rewrites each entry's status, and
    // allSucceeded needs to know what was planned.
    for (const app::FleetEntry& entry : plan.entries) wasPlanned.push_back(entry.status == app::FleetStatus::Planned);

    app::FleetRun run(call.app.releaseCache(), options);
    FleetDisplay display(call.err, call.terminal.interactive, planned, choices.wait);
    // Counts Ctrl-Cs: the first one stops new starts, and each later one cancels the running
    // updates.
    std::atomic<int> interrupts{0};
    {
        // With CallAgain, every later Ctrl-C reaches this handler too, unlike scanSubnets, where a
        // second one ends the process. The handler lives only inside this block.
        InterruptHandler interrupt(
            [&] {
                if (++interrupts == 1) {
                    run.stopStarting();
                    display.note(
                        "Ctrl-C: no further update starts; the running ones finish (Ctrl-C again cancels them).");
                } else {
                    run.cancel();
                    display.note("Ctrl-C: cancelling the running updates.");
                }
            },
            InterruptHandler::AfterFirst::CallAgain);
        // The call blocks until every entry has run or been stopped, and each progress report goes
        // to the display.
        run.run(call.app.context(), plan.entries, [&](const app::FleetProgress& p) { display.update(p); });
    }
    // The progress display is ended before the results are written.
    display.finish();

    if (call.json) {
        call.out << json::dump(json::list(plan.entries)) << '\n';
    } else {
        printResults(call.out, plan.entries);
    }
    return allSucceeded(plan.entries, wasPlanned, choices.wait.has_value()) ? exitOk : exitFailed;
}

}  // namespace kolvia::cli
