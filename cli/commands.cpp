/*
 * Builds the table of subcommands: each entry's name, argument text, summary, argument count
 * range, whether --json applies, handler and extra options.
 */
#include "cli/basic_commands.h"
#include "cli/command.h"
#include "cli/release_commands.h"
#include "cli/scan_command.h"
#include "cli/update_all_command.h"
#include "cli/wait_option.h"

namespace kolvia::cli {

const std::vector<Command>& commands() {
    // A function-local static, built once on first call, so the returned reference stays valid
    // until the program ends. Only update takes no --json, and it takes exactly three arguments;
    // scan and update-all take one CIDR or more, up to manyArgs.
    static const std::vector<Command> table = {
        {"version", "", "Print the program's version.", 0, 0, true, versionCommand},
        {"subnets", "", "List the IPv4 networks of this machine's adapters.", 0, 0, true, subnetsCommand},
        {"validate", "CIDR", "Check a subnet text such as 192.168.1.0/24.", 1, 1, true, validateCommand},
        {"scan", "CIDR [CIDR...]",
         "Find the devices on one or more subnets; Ctrl-C stops and prints those found so far.", 1, manyArgs, true,
         scanCommand, scanOptions()},
        {"releases", "", "List the newest release of each kind for both device types.", 0, 0, true, releasesCommand},
        {"update",
         "IP TYPE RELEASE-NAME",
         "Download a release and send it to the device at IP (type Lumox or Halvo).",
         3,
         3,
         false,
         updateCommand,
         {waitOption}},
        {"update-all", "CIDR [CIDR...]",
         "Update every device on the subnets that a newer release is offered to, a few at a time.", 1, manyArgs, true,
         updateAllCommand, updateAllOptions()},
    };
    return table;
}

}  // namespace kolvia::cli
