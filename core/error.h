#pragma once
// Errors as values: every operation that can fail returns Result<T>. An error owns its readable message and,
// when it wraps another one ("downloading x: <inner>"), keeps the inner error so that a caller can still ask,
// through any number of prefixes, whether it was a cancellation, a deadline or a JSON-RPC error object.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kolvia {

enum class ErrorCode {
    Failed,            // an ordinary failure; only the message tells more
    Cancelled,         // the operation's context was cancelled
    DeadlineExceeded,  // the operation's context ran out of time
    RpcError,          // a device answered with a JSON-RPC error object; number() holds its code
    AlreadyExists,     // a file that was to be created new exists already
};

class [[nodiscard]] Error {
public:
    explicit Error(std::string message, ErrorCode code = ErrorCode::Failed, std::int64_t number = 0);

    static Error cancelled();
    static Error deadlineExceeded();

    // The whole text, prefixes included.
    const std::string& message() const { return message_; }
    // The code and number of this layer only; use is() and find() to look through prefixes.
    ErrorCode code() const { return code_; }
    std::int64_t number() const { return number_; }
    const Error* cause() const { return cause_.get(); }

    // "prefix: inner message", keeping *this identifiable inside the result.
    Error wrap(std::string_view prefix) const;

private:
    std::string message_;
    ErrorCode code_;
    std::int64_t number_;
    std::shared_ptr<const Error> cause_;
};

// True when err or any error it wraps carries code.
bool is(const Error& err, ErrorCode code);
// The first error in the chain (err first) that carries code, or nullptr.
const Error* find(const Error& err, ErrorCode code);

template <typename T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Shorthand for returning an error: `return fail("no releases for device type {}", quote(t));`
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error err) {
    return std::unexpected(std::move(err));
}

// Wraps an error with a step prefix: `return wrapf(err, "downloading {}", name);` gives "downloading x: <err>".
template <typename... Args>
std::unexpected<Error> wrapf(const Error& err, fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(err.wrap(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace kolvia

// TRY(expr): evaluates a Result; on error returns it from the enclosing function, else yields the value.
#define TRY(expr)                                                                 \
    ({                                                                            \
        auto&& try_result_ = (expr);                                              \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                           \
    })

// TRY_WRAP(expr, "downloading {}", name): as TRY, but the returned error gets the step's prefix.
#define TRY_WRAP(expr, ...)                                                         \
    ({                                                                              \
        auto&& try_result_ = (expr);                                                \
        if (!try_result_) return ::kolvia::wrapf(try_result_.error(), __VA_ARGS__); \
        std::move(try_result_).value();                                             \
    })

template <>
struct fmt::formatter<kolvia::Error> : fmt::formatter<std::string_view> {
    auto format(const kolvia::Error& err, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(err.message(), ctx);
    }
};
