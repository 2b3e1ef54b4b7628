#pragma once
// The JSON-RPC queries of one found device as a sequence of requests that its owner sends and answers one at a
// time, so that a scan can keep the queries of thousands of devices in flight on one HTTP client without a thread
// each. The methods, their order and fallback, the fields they fill and the log lines of failed queries are
// those of the blocking queries in network/rpc.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http/client.h"
#include "network/device.h"

namespace kolvia::network {

class DeviceQueries {
public:
    // For the device at ip (whose HTTP port is httpPort) of type "Lumox" or "Halvo".
    DeviceQueries(std::string_view ip, std::string_view type, std::uint16_t httpPort);

    // The request of the query to ask next, or nullopt when every query has had its answer.
    std::optional<http::Request> next() const;
    // The outcome of the request that next() gave: its answer, or the HTTP client's error.
    void take(Result<http::Response> outcome);

    bool done() const { return step_ == Step::Done; }
    // The device as its answers describe it; a failed query leaves its field empty.
    Device device() && { return std::move(device_); }

private:
    // One step per JSON-RPC call, in the order they are asked.
    enum class Step {
        Mac,           // "getNetworkSettings"
        LightVersion,  // "getSettingsNoData", Halvo only
        Version,       // "getSettings": every Lumox, and a Halvo whose light variant answered an error object
        Name,          // "getHostname" for a Lumox, "getImageInfo" for a Halvo
        Done,
    };

    std::string_view method() const;
    void takeMac(Result<std::string> mac);
    void takeVersion(Result<std::string> version, bool light);
    void takeName(Result<std::string> name);
    // Failed queries are logged here, as "<ip>: <error>": nobody else learns of them.
    void log(const Error& err) const;

    Device device_;
    std::string host_;
    Step step_ = Step::Mac;
};

}  // namespace kolvia::network
