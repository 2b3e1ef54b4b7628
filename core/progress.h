#pragma once
#include <functional>

namespace kolvia {

// Receives the completed fraction of a long operation, from 0 to 1. May be called from any thread; an empty
// function means nobody listens.
using Progress = std::function<void(double fraction)>;

}  // namespace kolvia
