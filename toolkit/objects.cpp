/*
 * Picks the object or patch a call carries, preferring a nested non-empty object and falling back
 * to the flat arguments, and shapes lists of objects and findings into result values. All readers
 * return copies, so the caller's arguments stay unchanged.
 */
#include "toolkit/objects.h"

namespace sorrel {

bool holdsObject(const Object& args, std::string_view key) {
  const Value* value = lookup(args, key);
  return value != nullptr && value->is_object() && !value->empty();
}

Object objectArg(const Object& args, std::string_view key) {
  const Value* value = lookup(args, key);
  return value != nullptr && value->is_object() ? *value : emptyObject();
}

Object objectArgument(const Object& args, std::string_view key) {
  // holdsObject has already ruled out a null pointer, so the second lookup can be dereferenced.
  if (holdsObject(args, key)) return *lookup(args, key);
  return args.is_object() ? args : emptyObject();
}

Object patchArgument(const Object& args, std::initializer_list<std::string_view> identifiers) {
  if (holdsObject(args, "patch")) return *lookup(args, "patch");
  Object patch = args.is_object() ? args : emptyObject();
  // With identifiers {"id"}, {"id":"a","title":"T"} gives the patch {"title":"T"}.
  for (std::string_view key : identifiers) patch.erase(std::string(key));
  return patch;
}

void mergePatch(Object& object, const Object& patch) {
  // A null in the patch is stored as null.
  for (auto it = patch.begin(); it != patch.end(); ++it) object[it.key()] = it.value();
}

Value objectListValue(const ObjectList& list) {
  Value out = Value::array();
  for (const Object& object : list) out.push_back(object);
  return out;
}

Value findingsValue(const std::vector<std::string>& findings) {
  if (findings.empty()) return Value(nullptr);
  return Value(findings);
}

Value validityResult(const std::vector<std::string>& findings) {
  return Value{{"findings", findingsValue(findings)}, {"valid", findings.empty()}};
}

std::string joinFindings(const std::vector<std::string>& findings) {
  std::string joined;
  for (const std::string& finding : findings) {
    if (!joined.empty()) joined += "; ";
    joined += finding;
  }
  return joined;
}

}  // namespace sorrel
