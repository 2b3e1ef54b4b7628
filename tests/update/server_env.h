#pragma once
// One loopback release server for the whole update test program; the catalogue's host points at it. Each test
// starts from an empty server.

#include "release_server.h"

namespace kolvia::update_test {

releaseserver::ReleaseServer& releaseServer();

}  // namespace kolvia::update_test
