/*
 * Checks errors that wrap one another: wrap and wrapf add a message prefix and keep the wrapped
 * error as cause, while is and find search the whole chain for a code. TRY and TRY_WRAP return a
 * failing Result or Status from the calling function, the latter after prefixing a step.
 */
#include "core/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/result_matchers.h"

namespace kolvia {
namespace {

using test::ErrorIs;
using test::ErrorMessage;
using test::IsOk;

TEST(Error, CodeIsFoundThroughSeveralPrefixes) {
    const Error inner = Error::cancelled();
    const Error outer = inner.wrap("querying 10.0.0.7").wrap("scanning").wrap("scan");
    EXPECT_EQ(outer.message(), "scan: scanning: querying 10.0.0.7: context canceled");
    // The outer layers carry Failed; Cancelled lives only on the innermost error, which is() still
    // reaches.
    EXPECT_EQ(outer.code(), ErrorCode::Failed);
    EXPECT_TRUE(is(outer, ErrorCode::Cancelled));
    EXPECT_FALSE(is(outer, ErrorCode::DeadlineExceeded));
    EXPECT_FALSE(is(outer, ErrorCode::RpcError));
    ASSERT_NE(find(outer, ErrorCode::Cancelled), nullptr);
    // find returns the layer that carries the code, so its message has no prefixes.
    EXPECT_EQ(find(outer, ErrorCode::Cancelled)->message(), "context canceled");
    // The layer itself counts as well.
    EXPECT_TRUE(is(inner, ErrorCode::Cancelled));
    EXPECT_TRUE(is(outer, ErrorCode::Failed));
}

TEST(Error, RpcCodeAndNumberAreFoundThroughPrefixes) {
    const Error rpc("rpc error: method not found", ErrorCode::RpcError, -32601);
    // wrapf yields a failed Result, so .error() takes the Error out for one more wrap.
    const Error outer = std::move(wrapf(rpc, "calling {} on {}", "getInfo", "10.0.0.7").error()).wrap("offline update");
    EXPECT_EQ(outer.message(), "offline update: calling getInfo on 10.0.0.7: rpc error: method not found");
    const Error* found = find(outer, ErrorCode::RpcError);
    ASSERT_NE(found, nullptr);
    // The RPC number stays on the layer that carries RpcError.
    EXPECT_EQ(found->number(), -32601);
    EXPECT_EQ(find(outer, ErrorCode::DeadlineExceeded), nullptr);
}

TEST(Error, WrappingLeavesTheOriginalUntouched) {
    const Error inner = Error::deadlineExceeded();
    const Error outer = inner.wrap("step");
    EXPECT_EQ(inner.message(), "context deadline exceeded");
    EXPECT_EQ(inner.cause(), nullptr);
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "context deadline exceeded");
}

Result<int> parsePositive(int value) {
    if (value <= 0) return fail("{} is not positive", value);
    return value;
}

Status requirePositive(int value) {
    if (value <= 0) return fail(Error::cancelled());
    return {};
}

Result<int> doubled(int value) {
    // On failure TRY returns the error as is, so doubled(-1) reports parsePositive's own message.
    const int checked = TRY(parsePositive(value));
    return checked * 2;
}

Result<int> doubledWithStep(int value) {
    // On a Status TRY_WRAP only checks; on a Result it also yields the value.
    TRY_WRAP(requirePositive(value), "checking {}", value);
    const int checked = TRY_WRAP(parsePositive(value), "parsing {}", value);
    return checked * 2;
}

TEST(Try, PassesValuesOnAndReturnsErrorsUnchanged) {
    EXPECT_THAT(doubled(21), IsOk());
    EXPECT_EQ(doubled(21).value(), 42);
    EXPECT_THAT(doubled(-1), ErrorMessage("-1 is not positive"));
}

TEST(Try, WrapAddsTheStepAndKeepsTheCode) {
    EXPECT_EQ(doubledWithStep(4).value(), 8);
    const auto failed = doubledWithStep(0);
    // 0 fails at the first step, so parsing is never reached, and the Cancelled code survives the
    // added prefix.
    EXPECT_THAT(failed, ErrorMessage("checking 0: context canceled"));
    EXPECT_THAT(failed, ErrorIs(ErrorCode::Cancelled));
}

TEST(Error, FormatsAsItsMessage) {
    EXPECT_EQ(fmt::format("[{}]", Error("boom").wrap("step")), "[step: boom]");
}

}  // namespace
}  // namespace kolvia
