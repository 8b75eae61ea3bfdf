/*
 * Answers each call at once with an error, opening no connection.
 */
#include "protocol/http_gateway.h"

namespace sorrel {

Status serveHTTP(App&, const std::string&) { return fail("http gateway is not implemented yet"); }

}  // namespace sorrel
