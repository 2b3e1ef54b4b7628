#include "app/app.h"

#include <cstdlib>
#include <filesystem>

#include "network/cidr.h"

namespace kolvia::app {
namespace {

std::string nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::filesystem::path userCacheDir() {
    if (auto xdg = nonEmptyEnv("XDG_CACHE_HOME"); !xdg.empty()) return xdg;
    if (auto home = nonEmptyEnv("HOME"); !home.empty()) return std::filesystem::path(home) / ".cache";
    std::error_code ignored;
    auto temp = std::filesystem::temp_directory_path(ignored);
    return ignored ? std::filesystem::path("/tmp") : temp;
}

}  // namespace

std::string releaseCacheDir() {
    return (userCacheDir() / "Kolvia Finder" / "releases").string();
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
