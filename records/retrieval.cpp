// retrieve_records and get_record: reading records back, filtered or by identifier.
#include "records/record_lookup.h"
#include "records/record_model.h"
#include "records/record_tools.h"

namespace sorrel {

Result<Value> retrieveRecords(App& app, Object& args) {
  ObjectList kept = app.state.records.items();
  std::string kind = argString(args, "kind");
  if (!kind.empty()) kept = filterEquals(kept, "kind", kind);
  std::string status = argString(args, "status");
  if (!status.empty()) kept = filterEquals(kept, "status", status);
  std::string scope = argString(args, "scope");
  if (!scope.empty()) kept = filterContainsField(kept, "scope", scope);
  // Tags have no argument of their own: they are part of the searched JSON text.
  std::string query = records::firstPresent(args, {"q", "query", "task", "text"});
  if (!query.empty()) kept = searchMaps(kept, query);
  kept = limitMaps(kept, argLimit(args, "limit", 40));
  return Value{{"records", records::objectListValue(kept)},
               {"count", static_cast<int64_t>(kept.size())}};
}

Result<Value> getRecordTool(App& app, Object& args) {
  auto found = findRecord(app, records::recordIDArgument(args));
  if (!found.ok()) return found.status();
  return std::move(found->object);
}

}  // namespace sorrel
