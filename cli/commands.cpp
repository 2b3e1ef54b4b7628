#include "cli/basic_commands.h"
#include "cli/command.h"

namespace kolvia::cli {

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"version", "", "Print the program's version.", 0, 0, true, versionCommand},
        {"subnets", "", "List the IPv4 networks of this machine's adapters.", 0, 0, true, subnetsCommand},
        {"validate", "CIDR", "Check a subnet text such as 192.168.1.0/24.", 1, 1, true, validateCommand},
    };
    return table;
}

}  // namespace kolvia::cli
