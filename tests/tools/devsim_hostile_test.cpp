// The hostile peers of the simulator, as an independent client sees them: each fault sends what it promises.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "clients.h"
#include "devsim/device.h"
#include "devsim/hostile.h"
#include "tests/support/regex_matcher.h"

namespace {

using namespace std::chrono_literals;
using namespace kolvia::devsim;
using devsim_test::http_post;

// Builds a device on loopback with the named faults, where an empty name keeps the default.
// value() throws on an unknown fault name, so a misspelt name ends the test. fill_defaults runs
// first because Device::start gets the raw config.
std::unique_ptr<Device> start(DeviceType type, std::string_view probe_fault, std::string_view http_fault) {
    DeviceConfig config;
    config.ip = "127.0.0.1";
    config.type = type;
    config.ssh_port = 0;
    config.http_port = 0;
    config.store_dir = std::filesystem::temp_directory_path() / "devsim-tests" / "hostile";
    if (!probe_fault.empty()) config.probe_fault.kind = parse_fault_kind(probe_fault).value();
    if (!http_fault.empty()) config.http_fault.kind = parse_fault_kind(http_fault).value();
    fill_defaults(config);
    auto device = Device::start(config);
    EXPECT_TRUE(device.has_value()) << device.error();
    // A start failure is recorded by EXPECT_TRUE and reported as nullptr, which the callers check.
    return device ? std::move(*device) : nullptr;
}

devsim_test::HttpAnswer call(const Device& device, std::string_view method, std::chrono::milliseconds timeout = 10s) {
    // The request is written by hand with id "7", so well-formed answers echo "7". The doubled
    // braces are literal braces in fmt.
    const std::string body = fmt::format(R"({{"jsonrpc":"2.0","method":"{}","id":"7"}})", method);
    return http_post(fmt::format("http://127.0.0.1:{}/api", device.http_port()), body, "application/json", timeout);
}

// What the probe port sends within `wait`, up to `limit` bytes, and whether it had closed by then.
struct Stream {
    std::string bytes;
    // Set when recv returned 0 or an error; a peer still open at the deadline leaves it false.
    bool closed = false;
};

// Keeps reading until limit bytes, the deadline or the end of the stream. One 64 KiB chunk may
// overshoot limit. A failed connect returns empty bytes with closed false.
Stream read_stream(std::uint16_t port, std::size_t limit, std::chrono::milliseconds wait) {
    Stream out;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return out;
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    while (out.bytes.size() < limit) {
        // The time left is recomputed on every pass, so many small chunks cannot stretch the total
        // wait past the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[64 * 1024];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            out.closed = true;
            break;
        }
        out.bytes.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

TEST(DevsimHostile, ContentFaultsSendTheirValueInsideTheSizeCap) {
    auto deep = start(DeviceType::Halvo, "", "deep");
    auto amplify = start(DeviceType::Lumox, "", "amplify");
    ASSERT_TRUE(deep && amplify);

    const auto deep_answer = call(*deep, "getNetworkSettings");
    EXPECT_EQ(deep_answer.status, 200);
    // The deep answer must be exactly the envelope, with id before result, around
    // deep_json(kDeepLevels), with no extra whitespace.
    EXPECT_EQ(deep_answer.body, R"({"jsonrpc":"2.0","id":"7","result":)" + deep_json(kDeepLevels) + "}");

    const auto amplified = call(*amplify, "getSettings");
    EXPECT_EQ(amplified.status, 200);
    // The amplified body fits the cap and falls short of it by fewer than 8 bytes.
    EXPECT_LE(amplified.body.size(), kAmplifiedBytes);
    EXPECT_GT(amplified.body.size(), kAmplifiedBytes - 8);
    const auto parsed = nlohmann::json::parse(amplified.body);
    // Over 340,000 elements in the result array, the first an empty object, means the bytes went
    // into many tiny values rather than one long one.
    EXPECT_GT(parsed["result"].size(), 340'000u);
    EXPECT_EQ(parsed["result"][0], nlohmann::json::object());
}

TEST(DevsimHostile, Latin1AnswersCarryBytesThatAreNoUtf8) {
    auto device = start(DeviceType::Lumox, "", "latin1");
    ASSERT_TRUE(device);
    const auto answer = call(*device, "getNetworkSettings");
    EXPECT_EQ(answer.status, 200);
    // The literal is split after \xfc because a hex escape would otherwise take the following 'd'
    // as another hex digit.
    EXPECT_NE(answer.body.find("\"site\":\"Halle S\xfc"
                               "d\""),
              std::string::npos)
        << answer.body;
    EXPECT_NE(answer.body.find("\"mac\":\"02:4b:56:00:00:01\""), std::string::npos) << answer.body;
    // nlohmann's parser rejects invalid UTF-8, so a strict reader gets a discarded value.
    EXPECT_TRUE(nlohmann::json::parse(answer.body, nullptr, false).is_discarded()) << "a strict reader refuses it";
}

TEST(DevsimHostile, ForgedLogErrorHoldsALineThatLooksLikeTheProgramsOwn) {
    auto device = start(DeviceType::Halvo, "", "forgedLog");
    ASSERT_TRUE(device);
    const auto answer = call(*device, "getNetworkSettings");
    const auto parsed = nlohmann::json::parse(answer.body);
    const std::string message = parsed["error"]["message"];
    // The message must start with "Device busy", then hold a newline and a timestamped line naming
    // an address, in the format the regex spells out.
    EXPECT_THAT(message, kolvia::test::MatchesRegex(R"(Device busy\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                                    R"(127\.0\.0\.99: .+)"));
}

TEST(DevsimHostile, BrokenAnswersBreakBelowHttp) {
    struct Case {
        std::string fault;
        std::chrono::milliseconds timeout;
        std::string curl_error;  // a part of it
        bool half_a_body;        // exactly half of the proper answer arrived
    };
    const Case cases[] = {
        {"truncated", 5s, "transfer closed with", true},
        // What arrived before the reset may be dropped with it.
        {"resetMidway", 5s, "Connection reset by peer", false},
        {"wrongLength", 5s, "", true},
        {"endless", 700ms, "Operation timed out", false},
    };
    // A proper device at the same address gives the proper answer, byte for byte.
    auto proper = start(DeviceType::Halvo, "", "");
    ASSERT_TRUE(proper);
    // The reference answer comes from a device without faults, whose proper body the faulty cases
    // are cut from.
    const std::string whole = call(*proper, "getNetworkSettings").body;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        auto device = start(DeviceType::Halvo, "", c.fault);
        ASSERT_TRUE(device);
        // Each case uses its own timeout; only "endless" needs the short one to end.
        const auto answer = call(*device, "getNetworkSettings", c.timeout);
        if (c.curl_error.empty()) {
            EXPECT_EQ(answer.curl_error, "");
        } else {
            EXPECT_NE(answer.curl_error.find(c.curl_error), std::string::npos) << answer.curl_error;
        }
        if (c.half_a_body) {
            // Half means whole.size() / 2, rounded down.
            EXPECT_EQ(answer.body, whole.substr(0, whole.size() / 2));
        }
        if (c.fault == "endless") {
            // rfind(prefix, 0) == 0 is a starts-with test on the streamed body.
            EXPECT_EQ(answer.body.rfind(R"({"jsonrpc":"2.0","id":"1","result":{"mac":"0123456789abcdef)", 0), 0u)
                << answer.body;
        }
        // Each broken answer still counts as exactly one recorded call.
        EXPECT_EQ(device->rpc_calls().size(), 1u);
    }
}

TEST(DevsimHostile, ProbePortGreetingsWithoutEnd) {
    auto endless_halvo = start(DeviceType::Halvo, "endless", "");
    auto endless_lumox = start(DeviceType::Lumox, "endless", "");
    auto long_halvo = start(DeviceType::Halvo, "longLine", "");
    auto long_lumox = start(DeviceType::Lumox, "longLine", "");
    ASSERT_TRUE(endless_halvo && endless_lumox && long_halvo && long_lumox);

    // Far more than any greeting, and still no end.
    const Stream halvo = read_stream(endless_halvo->ssh_port(), 4 << 20, 10s);
    EXPECT_GE(halvo.bytes.size(), 4u << 20);
    // The Halvo's stream starts with its normal greeting followed by "Please wait", where the
    // Lumox's starts with the waiting text directly.
    EXPECT_EQ(halvo.bytes.rfind(default_greeting(endless_halvo->config()) + "Please wait", 0), 0u);
    const Stream lumox = read_stream(endless_lumox->ssh_port(), 4 << 20, 10s);
    EXPECT_GE(lumox.bytes.size(), 4u << 20);
    EXPECT_EQ(lumox.bytes.rfind("Please wait, the service is starting up.\r\n", 0), 0u);

    for (const Device* device : {long_halvo.get(), long_lumox.get()}) {
        // The 2 MiB limit is not reached, so the read ends at the 1500 ms deadline with the whole
        // long line received.
        const Stream line = read_stream(device->ssh_port(), 2 << 20, 1500ms);
        EXPECT_EQ(line.bytes.size(), kLongLineBytes);
        EXPECT_EQ(line.bytes.find('\n'), std::string::npos);
        // The line has no newline and the connection is still open at the deadline.
        EXPECT_FALSE(line.closed) << "the peer stays";
    }
    // A fresh connection reading 64 bytes shows that the long line still starts with the type's
    // usual greeting.
    EXPECT_EQ(read_stream(long_halvo->ssh_port(), 64, 1s).bytes.rfind("KolviaDriver", 0), 0u);
    EXPECT_EQ(read_stream(long_lumox->ssh_port(), 64, 1s).bytes.rfind("SSH-2.0-Kolvia", 0), 0u);
}

}  // namespace
