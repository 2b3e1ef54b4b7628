/*
 * Checks a few App operations directly on a fresh NewApp: the version string, one valid CIDR, and
 * one without a mask together with its exact message, and that Subnets succeeds.
 */
#include "app/app.h"

#include <gtest/gtest.h>

namespace kolvia::app {
namespace {

TEST(App, SmallOperations) {
    const auto app = NewApp();
    EXPECT_EQ(app->Version(), "1.10.0");
    EXPECT_TRUE(app->ValidateCIDR("192.168.1.0/24").has_value());
    const Status invalid = app->ValidateCIDR("192.168.1.0");
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().message(),
              "invalid CIDR format: '192.168.1.0'. Expected format is 'IP/Mask' (e.g., 192.168.0.0/24)");
    EXPECT_TRUE(app->Subnets().has_value());
}

}  // namespace
}  // namespace kolvia::app
