// Request rules of the HTTP gateway that need no socket: which browser origins
// and Host names it answers, and how a call request body is read.
#pragma once

#include <string>
#include <string_view>

#include "format/result.h"
#include "format/value.h"

namespace sorrel {

// The host of an authority ("host", "host:port", "[v6]:port"), lower-cased;
// an IPv6 host keeps its brackets. Empty when there is no host.
std::string authorityHost(std::string_view authority);

// Whether an Origin header value names a page of this machine: scheme, "://"
// and the host localhost, 127.0.0.1 or [::1] with any port. Anything else,
// "null" included, is a foreign origin.
bool isLocalOrigin(std::string_view origin);

// Whether a Host header value names this machine: localhost, 127.0.0.1, [::1]
// or `listenHost` (the host of the listen address, lower-cased, an IPv6 host
// in brackets; may be empty), with any port.
bool isLocalHost(std::string_view host, std::string_view listenHost);

// The part of `text` that holds its first JSON value (with the white space
// before it). When the value does not end, the whole text, so that the parser
// reports what is wrong.
std::string_view firstJSONValue(std::string_view text);

// A call request: the tool's name and its argument object.
struct CallRequest {
  std::string name;
  // Absent or null arguments are an empty object.
  Object arguments = emptyObject();
};

// Reads the first JSON value of a body as a call request. Member names match
// exactly or else ignoring case; other members are ignored; what follows the
// first value is not read. The error is the parser's message, or names the
// member of the wrong type.
Result<CallRequest> readCallRequest(std::string_view body);

}  // namespace sorrel
