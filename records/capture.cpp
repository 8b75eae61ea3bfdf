// submit_record and sorrel.capture_learning: the two ways a record is written.
#include "format/ids.h"
#include "records/record_lookup.h"
#include "records/record_model.h"
#include "records/record_tools.h"

namespace sorrel {

Result<Value> submitRecord(App& app, Object& args) {
  Object record = objectArgument(args, "record");
  if (!isPresent(record, "id")) record["id"] = newID("record");
  if (!isPresent(record, "kind")) record["kind"] = "note";
  if (!isPresent(record, "status")) record["status"] = "draft";
  if (!isPresent(record, "scope")) record["scope"] = "workspace:" + app.workspace;
  // Overwritten even when the caller gave one: a record belongs to the workspace it is written in.
  record["workspace"] = app.workspace;
  // One reading serves both fields, so a record without its own created_at starts with two equal
  // times.
  std::string time = now();
  if (!isPresent(record, "created_at")) record["created_at"] = time;
  record["updated_at"] = time;

  std::vector<std::string> findings = validateRecord(record);
  if (!findings.empty()) return fail("invalid record: " + joinFindings(findings));
  // Checked before the append, so a taken identifier leaves the collection as it was.
  Status free = app.checkNewID(app.state.records, argString(record, "id"));
  if (!free.ok()) return free;

  Status taken = app.state.records.append(record);
  if (!taken.ok()) return taken;
  return record;
}

Result<Value> captureLearning(App& app, Object& args) {
  // A learning is durable evidence unless the caller says otherwise.
  Object record = objectArgument(args, "record");
  if (!isPresent(record, "kind")) record["kind"] = "evidence";
  if (!isPresent(record, "status")) record["status"] = "active";
  // The defaults above make this object non-empty, so submitRecord takes it as the record and not
  // the wrapper around it.
  Object submission = {{"record", std::move(record)}};
  return submitRecord(app, submission);
}

}  // namespace sorrel
