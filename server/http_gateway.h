// The HTTP tool gateway: /healthz, /tools and POST /call on a local address.
#pragma once

#include <string>

#include "format/result.h"
#include "server/gateway_clock.h"
#include "server/http_listener.h"
#include "toolkit/app.h"

namespace sorrel {

// Listens on `addr` (host:port) and serves until the server fails; it never
// returns without an error.
//
// Each connection is served on a thread of its own, so idle or waiting
// connections never hold up others; every tool call runs under one call lock,
// one at a time, however long it takes. Of the 512 connections served at
// once, the one idle longest is closed when a new client needs its place.
// The gateway answers only local clients: a request with an Origin header of
// another host is refused with 403 "forbidden origin", and, on a loopback
// address, a request whose Host header names another host with 403
// "forbidden host". What one client can cost is bounded: a request body over
// 16 MiB or with over a million JSON values is refused with 413, bodies over
// 1 MiB are read and parsed two at a time and bodies hold at most 48 MiB in
// all, a request that runs out of memory gets 503, a head holds at most 100
// header lines (431), a connection that sends no complete request head within
// 30 seconds, or no complete body within 60 seconds of its head (not counting
// the time its body waited for room), is closed, and a body whose framing is
// ambiguous gets 400.
Status serveHTTP(App& app, const std::string& addr);

// Serves on a socket that listenTCP opened, as serveHTTP does, but touches
// the App only inside calls (serveHTTP also prepares searches between them);
// `addr` names it in errors. The deadlines are read on `clock`.
Status serveListener(App& app, Listener listener, const std::string& addr,
                     const GatewayClock& clock = steadyClock());

}  // namespace sorrel
