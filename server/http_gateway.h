// The HTTP tool gateway: /healthz, /tools and POST /call on a local address.
#pragma once

#include <string>

#include "format/result.h"
#include "store/app.h"

namespace sorrel {

// Listens on `addr` (host:port) and serves until the server fails; it never
// returns without an error.
//
// Each connection is served on a thread of its own, so idle or waiting
// connections never hold up others; every tool call runs under one call lock,
// one at a time, however long it takes. The gateway answers only local
// clients: a request with an Origin header of another host is refused with
// 403 "forbidden origin", and, on a loopback address, a request whose Host
// header names another host with 403 "forbidden host". A request body over
// 16 MiB is refused with 413; a connection that sends no complete request head
// within 30 seconds is closed.
Status serveHTTP(App& app, const std::string& addr);

}  // namespace sorrel
