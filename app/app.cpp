/*
 * Thin App methods that forward to the network, devices and release modules. NewApp builds the App
 * around the release cache directory, and until startup stores a context, emit drops every event.
 */
#include "app/app.h"

#include "network/cidr.h"
#include "releases/cache_dir.h"

namespace kolvia::app {

std::string releaseCacheDir() {
    return releases::releaseCacheDir();
}

std::unique_ptr<App> NewApp() {
    // The constructor is private, so NewApp, a friend, calls new directly; std::make_unique could
    // not reach that constructor.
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
    // The event is dropped when startup has not run yet or the context has no event sink.
    if (ctx_ && ctx_->eventSink()) ctx_->eventSink()->emit(event, payload);
}

}  // namespace kolvia::app
