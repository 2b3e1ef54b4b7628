#include "bench/network/own_network.h"

#include <fmt/format.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kolvia::bench {
namespace {

Status run(const std::string& command) {
    const int status = std::system((command + " 2>&1").c_str());
    if (status != 0) return fail("{}: exit status {}", command, status);
    return {};
}

}  // namespace

Status enterOwnNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) return fail("a network namespace of our own: {}", std::strerror(errno));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("loopback: socket: {}", std::strerror(errno));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    int rc = ::ioctl(fd, SIOCGIFFLAGS, &request);
    if (rc == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        rc = ::ioctl(fd, SIOCSIFFLAGS, &request);
    }
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail("loopback up: {}", std::strerror(err));
    return {};
}

Status routeSilently(const std::string& subnet) {
    // The far end of the veth pair has no address and the gateway's MAC is made up: every frame is dropped there.
    TRY(run("ip link add bench-silent type veth peer name bench-void"));
    TRY(run("ip link set bench-silent up"));
    TRY(run("ip link set bench-void up"));
    TRY(run("ip addr add 10.254.254.1/30 dev bench-silent"));
    TRY(run("ip neigh add 10.254.254.2 lladdr 02:00:00:00:fe:02 dev bench-silent nud permanent"));
    TRY(run(fmt::format("ip route add {} via 10.254.254.2 dev bench-silent", subnet)));
    return {};
}

}  // namespace kolvia::bench
