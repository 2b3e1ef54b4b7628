/*
 * Walks one found device through its JSON-RPC calls as a small state machine. next() builds the
 * request for the current step, and take() decodes the answer, fills one field and moves step_ on.
 * A Halvo goes Mac, LightVersion, Name, and falls back to Version only when the light call's error
 * asks for it; any other type goes Mac, Version, Name. Every step moves on whether its call
 * succeeded or not and logs the failure, so the owner must alternate next() and take() until
 * done().
 */
#include "network/scan_queries.h"

#include "core/log.h"
#include "network/banner.h"
#include "network/rpc.h"

namespace kolvia::network {

DeviceQueries::DeviceQueries(std::string_view ip, std::string_view type, std::uint16_t httpPort)
    : host_(httpHost(ip, httpPort)) {
    device_.IP = std::string(ip);
    device_.Type = std::string(type);
}

std::string_view DeviceQueries::method() const {
    switch (step_) {
        case Step::Mac:
            return "getNetworkSettings";
        case Step::LightVersion:
            return "getSettingsNoData";
        case Step::Version:
            return "getSettings";
        case Step::Name:
            // Any type other than typeLumox, a Halvo included, is asked for its image info here,
            // and takeName fills OSImage to match.
            return device_.Type == typeLumox ? "getHostname" : "getImageInfo";
        case Step::Done:
            break;
    }
    return {};
}

std::optional<http::Request> DeviceQueries::next() const {
    if (step_ == Step::Done) return std::nullopt;
    return rpcRequest(host_, method());
}

void DeviceQueries::take(Result<http::Response> outcome) {
    // An answer that comes after Done is dropped, so an extra take() leaves the device as it was.
    if (step_ == Step::Done) return;
    const std::string_view method = this->method();
    // The client's own failures pass unchanged, as a blocking query returns them.
    const Result<json::Json> result =
        outcome ? decodeRpcAnswer(method, outcome->body) : Result<json::Json>(std::unexpected(outcome.error()));
    // Forwards a failed transport or decode unchanged, so each take* step sees a single Result,
    // whichever of the three layers failed.
    const auto read = [&](Result<std::string> (*reader)(const json::Json&)) -> Result<std::string> {
        if (!result) return std::unexpected(result.error());
        return reader(*result);
    };
    switch (step_) {
        case Step::Mac:
            takeMac(read(readMAC));
            break;
        case Step::LightVersion:
            // The flag marks the light call, the only one allowed to fall back to the full one.
            takeVersion(read(readVersion), true);
            break;
        case Step::Version:
            takeVersion(read(readVersion), false);
            break;
        case Step::Name:
            takeName(read(device_.Type == typeLumox ? readHostname : readOSImage));
            break;
        case Step::Done:
            break;
    }
}

void DeviceQueries::takeMac(Result<std::string> mac) {
    if (mac) {
        device_.MAC = std::move(*mac);
    } else {
        log(mac.error());
    }
    // The step chosen here decides the second request: getSettingsNoData for a Halvo, getSettings
    // for a Lumox or any other type.
    step_ = device_.Type == typeHalvo ? Step::LightVersion : Step::Version;
}

void DeviceQueries::takeVersion(Result<std::string> version, bool light) {
    if (version) {
        device_.Version = std::move(*version);
    } else if (light && asksFullSettingsAfter(version.error())) {
        step_ = Step::Version;
        return;
    } else {
        log(version.error());
    }
    step_ = Step::Name;
}

void DeviceQueries::takeName(Result<std::string> name) {
    name = unknownMethodIsEmpty(std::move(name));
    // The same Name step writes Hostname for a Lumox and OSImage for anything else, matching the
    // method chosen in method().
    std::string& field = device_.Type == typeLumox ? device_.Hostname : device_.OSImage;
    if (name) {
        field = std::move(*name);
    } else {
        log(name.error());
    }
    step_ = Step::Done;
}

void DeviceQueries::log(const Error& err) const {
    logf("{}: {}", device_.IP, err);
}

}  // namespace kolvia::network
