// What a request tells the loopback carrier about itself: Host, Origin, Sec-Fetch-Site, the bridge's session
// header, the cookies and the query's token, all chosen by whoever connects. Beyond not crashing: a request is
// admitted only when it carries the token (in a cookie of the carrier's name, or on the start page's first
// visit) and names the carrier's own address, and a refusal's reason is one line that quotes what it shows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/request_guard.h"
#include "tests/fuzz/check.h"

namespace {

namespace browser = kolvia::browser;

const browser::Endpoint self{.port = 4711, .token = std::string(64, '5')};

// Fields separated by a zero byte; an empty field is an absent header.
std::vector<std::string_view> fields(std::string_view input) {
    std::vector<std::string_view> out;
    while (out.size() < 8) {
        const auto end = input.find('\0');
        out.push_back(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    out.resize(8);
    return out;
}

std::optional<std::string_view> present(std::string_view field) {
    if (field.empty()) return std::nullopt;
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto f = fields(std::string_view(reinterpret_cast<const char*>(data), size));
    const browser::RequestFacts request{
        .method = f[0],
        .path = f[1],
        .host = present(f[2]),
        .origin = present(f[3]),
        .fetchSite = present(f[4]),
        .session = present(f[5]),
        .cookies = f[6],
        .queryToken = present(f[7]),
    };
    const auto refusal = browser::refusalReason(request, self);
    if (!refusal) {
        const std::string cookie = browser::tokenCookieName(self.port) + "=" + self.token;
        const bool firstVisit = browser::isFirstVisit(request, self);
        FUZZ_CHECK(request.cookies.find(cookie) != std::string_view::npos || firstVisit);
        FUZZ_CHECK(request.host.has_value());
        std::string host(*request.host);
        for (char& c : host) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        FUZZ_CHECK(host == "127.0.0.1:4711" || host == "localhost:4711");
    } else {
        FUZZ_CHECK(refusal->find('\n') == std::string::npos && refusal->find('\r') == std::string::npos);
    }
    return 0;
}
