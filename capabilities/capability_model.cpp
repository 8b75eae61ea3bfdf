#include "capabilities/capability_model.h"

#include <array>

namespace sorrel {

namespace {

constexpr std::array<std::string_view, 6> kStatuses = {"draft",      "testing",    "active",
                                                       "deprecated", "superseded", "revoked"};

constexpr char kSnapshotSavepoint[] = "capability_version";

}  // namespace

std::vector<std::string> validateCapability(const Object& capability) {
  using capabilities::firstGiven;
  std::vector<std::string> findings;
  if (firstGiven(capability, {"id", "title", "name"}).empty()) {
    findings.push_back("id, title, or name is required");
  }
  if (firstGiven(capability, {"purpose", "body", "summary"}).empty()) {
    findings.push_back("purpose, body, or summary is required");
  }
  std::string status = argString(capability, "status", "draft");
  bool known = false;
  for (std::string_view allowed : kStatuses) known = known || status == allowed;
  if (!known) {
    findings.push_back(
        "status should be draft, testing, active, deprecated, superseded, or revoked");
  }
  return findings;
}

Status insertVersion(App& app, const Object& snapshot) {
  if (!app.db) return fail("database is not open");
  // A savepoint is a transaction of its own outside a tool call, and nests in
  // the call's write transaction inside one.
  std::string name = kSnapshotSavepoint;
  Status s = app.db->exec("SAVEPOINT " + name);
  if (!s.ok()) return s;
  s = app.insertRow("capability_versions", app.normalizeObject(snapshot, "capability_versions"));
  if (!s.ok()) {
    (void)app.db->exec("ROLLBACK TO " + name);
    (void)app.db->exec("RELEASE " + name);
    return s;
  }
  return app.db->exec("RELEASE " + name);
}

namespace capabilities {

bool holdsObject(const Object& args, std::string_view key) {
  const Value* value = lookup(args, key);
  return value != nullptr && value->is_object() && !value->empty();
}

Object objectArgument(const Object& args, std::string_view key) {
  if (holdsObject(args, key)) return *lookup(args, key);
  return args.is_object() ? args : emptyObject();
}

std::string firstGiven(const Object& args, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string text = argString(args, key);
    if (!text.empty()) return text;
  }
  return "";
}

Object patchArgument(const Object& args, std::initializer_list<std::string_view> identifiers) {
  if (holdsObject(args, "patch")) return *lookup(args, "patch");
  Object patch = args.is_object() ? args : emptyObject();
  for (std::string_view key : identifiers) patch.erase(std::string(key));
  return patch;
}

void mergePatch(Object& object, const Object& patch) {
  for (auto it = patch.begin(); it != patch.end(); ++it) object[it.key()] = it.value();
}

Value validityResult(const std::vector<std::string>& findings) {
  Value list = findings.empty() ? Value(nullptr) : Value(findings);
  return Value{{"findings", std::move(list)}, {"valid", findings.empty()}};
}

Value objectList(const ObjectList& list) {
  Value out = Value::array();
  for (const Object& o : list) out.push_back(o);
  return out;
}

}  // namespace capabilities
}  // namespace sorrel
