// Readers of object arguments, patches, and the shapes of results that
// several tool families give: lists of objects and lists of findings.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "format/value.h"
#include "toolkit/readers.h"

namespace sorrel {

// True when args[key] is an object with at least one entry.
bool holdsObject(const Object& args, std::string_view key);

// The object under `key`, whatever it holds; an empty object when the value
// is absent or not an object.
Object objectArg(const Object& args, std::string_view key);

// The object a tool takes from its arguments: a copy of args[key] when that
// is an object with at least one entry, otherwise a copy of the whole
// argument object (the key included). A non-object gives an empty object.
Object objectArgument(const Object& args, std::string_view key);

// The patch a tool applies: a copy of "patch" when that is an object with at
// least one entry, otherwise every argument but the `identifiers` (an empty
// or non-object "patch" then stays in it).
Object patchArgument(const Object& args, std::initializer_list<std::string_view> identifiers);

// Copies every key of the patch into the object, replacing existing values:
// a shallow merge that never removes a key.
void mergePatch(Object& object, const Object& patch);

// A list of objects as a result value: [] when there is none.
Value objectListValue(const ObjectList& list);

// A list of finding texts as a result value: null when there is none.
Value findingsValue(const std::vector<std::string>& findings);

// {"findings": findingsValue, "valid": true when there is none}.
Value validityResult(const std::vector<std::string>& findings);

// Joins finding texts with a semicolon and a blank.
std::string joinFindings(const std::vector<std::string>& findings);

}  // namespace sorrel
