/*
 * Turns a tool call, as text or as an already parsed value, into a name and an argument object.
 * Both ways end in readCallRequest, so defaults and member errors are the same. Null members count
 * as absent and keep the defaults of CallRequest.
 */
#include "server/call_request.h"

#include "format/json_text.h"
#include "format/unicode.h"

namespace sorrel {

Value* memberIgnoringCase(Value& object, std::string_view name) {
  auto exact = object.find(name);
  if (exact != object.end()) return &exact.value();
  // Reached only without an exact match: {"Name":"a","name":"b"} gives "b" for name, whatever the
  // order.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

Result<CallRequest> readCallRequest(Value& request, std::string_view what) {
  CallRequest call;
  if (request.is_null()) return call;
  if (!request.is_object()) return fail("cannot read " + std::string(what) + ": not an object");
  Value* name = memberIgnoringCase(request, "name");
  if (name != nullptr && !name->is_null()) {
    if (!name->is_string()) return fail("cannot read name: not a string");
    call.name = name->get<std::string>();
  }
  Value* arguments = memberIgnoringCase(request, "arguments");
  if (arguments != nullptr && !arguments->is_null()) {
    if (!arguments->is_object()) return fail("cannot read arguments: not an object");
    call.arguments = std::move(*arguments);
  }
  return call;
}

Result<CallRequest> readCallBody(std::string_view text, const JSONScan& scan) {
  auto parsed = parseScannedJSON(text, scan);
  if (!parsed.ok()) return Error{parsed.message()};
  return readCallRequest(*parsed, "call request");
}

}  // namespace sorrel
