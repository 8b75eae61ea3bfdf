// What a capability is to the system: its six statuses, the validation rules
// with their finding texts, and the readers the capability tools share.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "format/value.h"
#include "store/app.h"
#include "toolkit/readers.h"

namespace sorrel {

// The finding texts of a capability, in rule order; empty when it is valid.
// Only "id"/"title"/"name", "purpose"/"body"/"summary" and "status" are
// examined; a missing status reads as draft.
std::vector<std::string> validateCapability(const Object& capability);

// Writes one version snapshot row into capability_versions, in a transaction
// of its own (nested in the tool call's transaction when there is one). The
// snapshot is completed with normalizeObject first. State is not touched.
Status insertVersion(App& app, const Object& snapshot);

namespace capabilities {

// The object a tool works on: a copy of args[key] when that is an object with
// at least one entry, otherwise a copy of the whole argument object (so an
// empty or non-object args[key] stays in it as an ordinary key).
Object objectArgument(const Object& args, std::string_view key);

// True when args[key] is an object with at least one entry.
bool holdsObject(const Object& args, std::string_view key);

// The text of the first given key, in the order listed; empty when none is.
std::string firstGiven(const Object& args, std::initializer_list<std::string_view> keys);

// A patch: a copy of "patch" when that is an object with at least one entry,
// otherwise a copy of the whole argument object without the `identifiers`.
Object patchArgument(const Object& args, std::initializer_list<std::string_view> identifiers);

// Copies every key of the patch into the object, replacing values whole.
void mergePatch(Object& object, const Object& patch);

// {"valid": ..., "findings": ...}; findings null when there are none.
Value validityResult(const std::vector<std::string>& findings);

// A list of objects as a result value: [] when empty.
Value objectList(const ObjectList& list);

}  // namespace capabilities
}  // namespace sorrel
