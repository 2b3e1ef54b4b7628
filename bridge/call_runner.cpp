#include "bridge/call_runner.h"

#include <exception>
#include <system_error>
#include <thread>

#include "bridge/message.h"

namespace kolvia::bridge {
namespace {

// An operation that throws is a fault in the program; the page still gets an answer instead of a promise that
// never settles, and the thread does not take the process down with it.
Result<json::OrderedJson> serve(const CallRunner::Handler& handler, const std::string& method,
                                const json::Json& params) {
    try {
        return handler(method, params);
    } catch (const std::exception& e) {
        return fail("{}: internal error: {}", method, e.what());
    }
}

}  // namespace

CallRunner::CallRunner(Handler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
}

void CallRunner::start(std::string method, json::Json params, Done done) {
    const std::string name = method;  // for the message below; the thread takes method itself
    state_->inFlight.fetch_add(1);
    try {
        std::thread([state = state_, method = std::move(method), params = std::move(params), done]() {
            done(encodeReply(serve(state->handler, method, params)));
            state->inFlight.fetch_sub(1);
        }).detach();
    } catch (const std::system_error& e) {
        state_->inFlight.fetch_sub(1);
        done(encodeReply(fail("{}: cannot start a task for the call: {}", name, e.what())));
    }
}

std::size_t CallRunner::inFlight() const {
    return state_->inFlight.load();
}

}  // namespace kolvia::bridge
