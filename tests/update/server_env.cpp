/*
 * Registers a googletest global environment that creates one ReleaseServer before any test and
 * points the release catalogue's host at it; teardown clears that host before destroying the
 * server. releaseServer() dereferences the pointer, so it is usable only between the two.
 */
#include "server_env.h"

#include <gtest/gtest.h>

#include <memory>

#include "releases/sources.h"

namespace kolvia::update_test {
namespace {

std::unique_ptr<releaseserver::ReleaseServer> server;

class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        server = std::make_unique<releaseserver::ReleaseServer>();
        releases::setReleaseHostForTesting(server->host());
    }
    void TearDown() override {
        releases::setReleaseHostForTesting({});
        server.reset();
    }
};

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

}  // namespace

releaseserver::ReleaseServer& releaseServer() {
    return *server;
}

}  // namespace kolvia::update_test
