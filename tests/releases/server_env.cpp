/*
 * Starts one loopback release server for the whole test program and points curl's CA bundle and
 * the release host at it. Tests then share that server, cleared of earlier files.
 */
#include "server_env.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/environment.h"
#include "releases/sources.h"

namespace kolvia::releases::testing {
namespace {

std::unique_ptr<releaseserver::ReleaseServer> server;

class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        server = std::make_unique<releaseserver::ReleaseServer>();
        setEnvironmentVariable("CURL_CA_BUNDLE", server->caFile());
        setReleaseHostForTesting(server->host());
    }
    void TearDown() override {
        // Resets the release host before the server it names is destroyed.
        setReleaseHostForTesting({});
        server.reset();
    }
};

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

}  // namespace

// Clears before returning, so each test starts without files left over from earlier tests.
releaseserver::ReleaseServer& freshServer() {
    server->clear();
    return *server;
}

}  // namespace kolvia::releases::testing
