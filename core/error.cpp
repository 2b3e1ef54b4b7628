/*
 * Builds errors and walks their wrap chains: wrap() makes a new outer error whose cause is a
 * shared copy of the inner one, and find() follows cause() links from the outermost error inward.
 */
#include "core/error.h"

namespace kolvia {

Error::Error(std::string message, ErrorCode code, std::int64_t number)
    : message_(std::move(message)), code_(code), number_(number) {}

Error Error::cancelled() {
    return Error("context canceled", ErrorCode::Cancelled);
}

Error Error::deadlineExceeded() {
    return Error("context deadline exceeded", ErrorCode::DeadlineExceeded);
}

// The outer layer gets code Failed and number 0, so the inner code is found only through the
// cause.
Error Error::wrap(std::string_view prefix) const {
    Error outer(fmt::format("{}: {}", prefix, message_));
    outer.cause_ = std::make_shared<const Error>(*this);
    return outer;
}

const Error* find(const Error& err, ErrorCode code) {
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        if (e->code() == code) return e;
    }
    return nullptr;
}

bool is(const Error& err, ErrorCode code) {
    return find(err, code) != nullptr;
}

}  // namespace kolvia
