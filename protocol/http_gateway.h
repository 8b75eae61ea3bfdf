// The HTTP tool gateway: /healthz, /tools and POST /call on a local address.
#pragma once

#include <string>

#include "store/app.h"
#include "store/result.h"

namespace sorrel {

// Listens on `addr` (host:port) and serves until the server fails; it never
// returns without an error.
Status serveHTTP(App& app, const std::string& addr);

}  // namespace sorrel
