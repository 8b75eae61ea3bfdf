// retrieve_records and get_record: reading records back, filtered or by identifier.
#include "records/record_lookup.h"
#include "records/record_model.h"
#include "records/record_tools.h"

namespace sorrel {

Result<Value> retrieveRecords(App& app, Object& args) {
  ObjectList records = app.state.records.items();
  std::string kind = argString(args, "kind");
  if (!kind.empty()) records = filterEquals(records, "kind", kind);
  std::string status = argString(args, "status");
  if (!status.empty()) records = filterEquals(records, "status", status);
  std::string scope = argString(args, "scope");
  if (!scope.empty()) records = filterContainsField(records, "scope", scope);
  // Tags have no argument of their own: they are part of the searched JSON text.
  std::string query = firstPresent(args, {"q", "query", "task", "text"});
  if (!query.empty()) records = searchMaps(records, query);
  records = limitMaps(records, argLimit(args, "limit", 40));
  return Value{{"records", objectListValue(records)},
               {"count", static_cast<int64_t>(records.size())}};
}

Result<Value> getRecordTool(App& app, Object& args) {
  auto found = findRecord(app, recordIDArgument(args));
  if (!found.ok()) return found.status();
  return std::move(found->object);
}

}  // namespace sorrel
