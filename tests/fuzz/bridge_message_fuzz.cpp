// What the page sends over the bridge: call messages, and the paths it asks the app scheme for. Beyond not
// crashing: a call reaches the window only under one of its three names, a refusal is a JSON answer the page
// can read, and no served path leaves the page tree.
#include <cstdint>
#include <string_view>

#include "bridge/message.h"
#include "tests/fuzz/check.h"

namespace {

namespace bridge = kolvia::bridge;
namespace json = kolvia::json;

void checkCall(std::string_view text) {
    const auto call = bridge::decodeCall(text);
    if (!call) {
        const auto reply = json::parse(bridge::encodeReply(std::unexpected(call.error())));
        FUZZ_CHECK(reply && reply->is_object() && reply->size() == 1 && reply->contains("error") &&
                   (*reply)["error"].is_string());
        return;
    }
    if (call->target == bridge::Target::Window) {
        FUZZ_CHECK(call->method == bridge::setLightThemeMethod || call->method == bridge::setDarkThemeMethod ||
                   call->method == bridge::openURLMethod);
    } else {
        FUZZ_CHECK(!call->method.starts_with("window."));
    }
}

void checkPagePath(std::string_view uriPath) {
    const auto path = bridge::pageResourcePath(uriPath);
    if (!path) return;
    const std::string_view served(*path);
    FUZZ_CHECK(served.starts_with(bridge::pageResourceRoot) && served.size() > bridge::pageResourceRoot.size() + 1 &&
               served[bridge::pageResourceRoot.size()] == '/');
    const std::string_view rest = served.substr(bridge::pageResourceRoot.size());
    for (const std::string_view bad : {"//", "/./", "/../", "\\", "%"}) FUZZ_CHECK(!rest.contains(bad));
    FUZZ_CHECK(!rest.ends_with("/.") && !rest.ends_with("/..") && !rest.ends_with("/"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkCall(text);
    checkPagePath(text);
    return 0;
}
