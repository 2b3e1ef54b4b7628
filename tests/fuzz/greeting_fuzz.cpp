// The bytes a host sends on the device port: the peek at its greeting, the Halvo check, and the SSH login that
// looks for a Lumox banner. The input is everything the host sends before it closes its side; the probe runs
// over a socket pair. Beyond not crashing: a greeting peek is bounded, only the mark makes a Halvo or a Lumox,
// the probe keeps to its deadline, and the caller's socket stays open.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "network/banner.h"
#include "network/socket.h"
#include "tests/fuzz/check.h"

namespace {

using namespace std::chrono_literals;
namespace net = kolvia::network;

// Far above a greeting, yet small enough to fit the socket pair's buffer at once.
constexpr std::size_t maxHostBytes = 64 * 1024;
constexpr auto probeLimit = 2s;
// The host has sent all it will and closed its side, so a login ends well within probeLimit; the check catches a
// probe that waits on regardless. The slack is wide because a fuzz run on a loaded machine can be kept off the
// CPU for seconds (seen at a load average of 15).
constexpr auto deadlineSlack = 10s;

const net::Endpoint& hostEndpoint() {
    static const net::Endpoint endpoint = *net::parseEndpoint("127.0.0.1:22");
    return endpoint;
}

bool contains(std::string_view text, std::string_view mark) {
    return text.find(mark) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view sent(reinterpret_cast<const char*>(data), std::min(size, maxHostBytes));
    int pair[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    const net::UniqueSocket probe(pair[0]);
    const net::UniqueSocket host(pair[1]);
    FUZZ_CHECK(::fcntl(probe.get(), F_SETFL, O_NONBLOCK) == 0);
    FUZZ_CHECK(::write(host.get(), sent.data(), sent.size()) == static_cast<ssize_t>(sent.size()));
    ::shutdown(host.get(), SHUT_WR);

    const auto greeting = net::peekGreeting(probe.get(), hostEndpoint(), kolvia::Clock::now() + probeLimit);
    FUZZ_CHECK(greeting.has_value() == !sent.empty());
    if (!greeting) return 0;
    FUZZ_CHECK(greeting->size() <= net::greetingBytes && sent.starts_with(*greeting));
    if (net::isHalvoGreeting(*greeting)) {
        FUZZ_CHECK(contains(*greeting, "KolviaDriver"));
        return 0;
    }

    const auto start = kolvia::Clock::now();
    const bool lumox = net::showsLumoxBanner(probe.get(), "127.0.0.1", start + probeLimit);
    FUZZ_CHECK(kolvia::Clock::now() - start < probeLimit + deadlineSlack);
    FUZZ_CHECK(!lumox || contains(sent, "Kolvia Lumox"));
    FUZZ_CHECK(::fcntl(probe.get(), F_GETFD) != -1);
    return 0;
}
