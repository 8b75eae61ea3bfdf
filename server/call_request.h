// Reading a tool call request, {"name": ..., "arguments": {...}}, as both
// front ends receive it: the params of a JSON-RPC tools/call and the body of
// the gateway's POST /call.
#pragma once

#include <string>
#include <string_view>

#include "format/json_scan.h"
#include "format/result.h"
#include "format/value.h"

namespace sorrel {

// The member `name` of an object, matched exactly or else ignoring case.
Value* memberIgnoringCase(Value& object, std::string_view name);

// A call request: the tool's name and its argument object.
struct CallRequest {
  std::string name;
  // Absent or null arguments are an empty object.
  Object arguments = emptyObject();
};

// Reads a parsed request. Member names match exactly or else ignoring case;
// other members are ignored; null is a request with an empty name. The
// arguments are moved out of `request`, not copied: a large argument object is
// held once. The errors name the member of the wrong type, or `what` (the
// request's own name, such as "params") when it is not an object.
Result<CallRequest> readCallRequest(Value& request, std::string_view what);

// Parses the part of `text` that `scan` (scanJSON of it) covers and reads it
// as a call request; the error is the parser's message or readCallRequest's.
Result<CallRequest> readCallBody(std::string_view text, const JSONScan& scan);

}  // namespace sorrel
