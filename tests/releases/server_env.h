#pragma once
// One loopback release server for the whole test program; the catalogue's host points at it and the HTTP
// client trusts its CA. Tests call freshServer() to start from an empty server.

#include "release_server.h"

namespace kolvia::releases::testing {

releaseserver::ReleaseServer& freshServer();

inline constexpr const char* lumoxDir = "/Kolvia/Lumox/";
inline constexpr const char* halvoDir = "/Kolvia/Halvo/";

}  // namespace kolvia::releases::testing
