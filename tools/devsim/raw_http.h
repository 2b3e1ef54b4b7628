#pragma once

// The HTTP port of a device whose fault lies below HTTP's own rules: an answer cut short, one that never ends,
// a Content-Length that lies, a reset in the middle. An HTTP library will not send any of these, so this port
// reads each request itself and writes the answer byte by byte.

#include "devsim/listener.h"
#include "devsim/rpc.h"

namespace kolvia::devsim {

// True for the faults that serve_raw_http serves.
bool is_below_http_fault(FaultKind kind);

// Serves one connection: JSON-RPC at "/api" from the device's state, every answer broken as the device's HTTP
// fault says; with "only", the requests it does not cover are answered properly. Other paths, uploads
// included, get 404. Requests are read within bounds (64 KiB of head, 1 MiB of body, 10 s of silence).
void serve_raw_http(int fd, DeviceState& state, const StopSignal& stop);

}  // namespace kolvia::devsim
