#include "app/app.h"

#include "core/xdg_dirs.h"
#include "network/cidr.h"

namespace kolvia::app {

std::string releaseCacheDir() {
    return (xdgBaseDir("XDG_CACHE_HOME", ".cache") / "Kolvia Finder" / "releases").string();
}

std::unique_ptr<App> NewApp() {
    return std::unique_ptr<App>(new App(releaseCacheDir()));
}

void App::startup(Context ctx) {
    ctx_ = std::move(ctx);
}

std::string App::Version() const {
    return std::string(version);
}

Result<std::vector<devices::InterfaceData>> App::Subnets() const {
    return devices::GetInterfaces();
}

Status App::ValidateCIDR(std::string_view subnet) const {
    return network::ValidateCIDR(subnet);
}

void App::emit(std::string_view event, const json::OrderedJson& payload) const {
    if (ctx_ && ctx_->eventSink()) ctx_->eventSink()->emit(event, payload);
}

}  // namespace kolvia::app
