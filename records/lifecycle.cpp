// The tools that change a stored record: status transitions, corrections and
// supersession. Records are never deleted; each change leaves a history entry
// inside the record (supersession leaves "superseded_by" instead).
#include "format/ids.h"
#include "records/record_lookup.h"
#include "records/record_model.h"
#include "records/record_tools.h"

namespace sorrel {

namespace {

// Appends an entry to the list under `key`; any other value there is replaced
// by a list holding only the entry.
void appendHistory(Object& record, const char* key, Object entry) {
  Value& history = record[key];
  if (!history.is_array()) history = Value::array();
  history.push_back(std::move(entry));
}

// Puts the changed copy back at its position; the call commits it.
Status putBack(App& app, size_t position, const Object& record) {
  return app.state.records.replace(position, record);
}

Result<Value> transitionTo(App& app, const Object& args, std::string_view fixedStatus) {
  auto found = findRecord(app, records::recordIDArgument(args));
  if (!found.ok()) return found.status();
  std::string status = fixedStatus.empty() ? argString(args, "status") : std::string(fixedStatus);
  if (status.empty()) return fail("status is required");

  Object record = std::move(found->object);
  std::string previous = argString(record, "status");
  std::string time = now();
  record["status"] = status;
  record["updated_at"] = time;
  appendHistory(
      record, "transitions",
      {{"from", previous}, {"to", status}, {"reason", argString(args, "reason")}, {"at", time}});
  Status saved = putBack(app, found->position, record);
  if (!saved.ok()) return saved;
  return record;
}

}  // namespace

Result<Value> transitionRecord(App& app, Object& args) { return transitionTo(app, args, ""); }

// Promotion and deprecation ignore any "status" the caller gave and any status
// the record holds: they always move to their own status and leave an entry.
Result<Value> promoteRecord(App& app, Object& args) { return transitionTo(app, args, "active"); }

Result<Value> deprecateRecord(App& app, Object& args) {
  return transitionTo(app, args, "deprecated");
}

Result<Value> correctRecord(App& app, Object& args) {
  auto found = findRecord(app, records::recordIDArgument(args));
  if (!found.ok()) return found.status();
  const Value* given = lookup(args, "patch");
  Object patch = given != nullptr && given->is_object() ? *given : emptyObject();
  Object record = std::move(found->object);

  if (patch.contains("id")) {
    Status free = app.checkNewID(app.state.records, argString(patch, "id"), found->position);
    if (!free.ok()) return free;
  }

  std::string time = now();
  appendHistory(record, "corrections",
                {{"at", time}, {"reason", argString(args, "reason")}, {"patch", patch}});
  // Any key may be patched, the histories included; nothing is validated.
  for (auto it = patch.begin(); it != patch.end(); ++it) record[it.key()] = it.value();
  record["updated_at"] = time;
  Status saved = putBack(app, found->position, record);
  if (!saved.ok()) return saved;
  return record;
}

Result<Value> supersedeRecord(App& app, Object& args) {
  auto found = findRecord(app, records::recordIDArgument(args));
  if (!found.ok()) return found.status();

  std::string successorID;
  bool submitted = false;
  const Value* successor = lookup(args, "successor");
  if (successor != nullptr && successor->is_object() && !successor->empty()) {
    Object submission = {{"record", *successor}};
    auto stored = submitRecord(app, submission);
    if (!stored.ok()) return stored.status();
    successorID = argString(*stored, "id");
    submitted = true;
  } else {
    // A named successor is not looked up; it need not exist yet.
    successorID = firstGiven(args, {"successor_id", "replacement_id"});
  }
  if (successorID.empty()) return fail("successor or successor_id is required");

  // Submission appends at the end, so the prior record's position still holds.
  Object record = std::move(found->object);
  record["status"] = "superseded";
  record["superseded_by"] = successorID;
  record["updated_at"] = now();
  Status saved = putBack(app, found->position, record);
  if (!saved.ok()) {
    // Both halves or neither: the successor goes too.
    if (submitted) app.state.records.discardChange(app.state.records.size() - 1);
    return Error{saved.message()};
  }
  return Value{{"record", std::move(record)}, {"successor_id", successorID}};
}

}  // namespace sorrel
