// retrieve_records and get_record: reading records back, filtered or by identifier.
#include "format/unicode.h"
#include "records/record_lookup.h"
#include "records/record_model.h"
#include "records/record_tools.h"

namespace sorrel {

Result<Value> retrieveRecords(App& app, Object& args) {
  std::string kind = argString(args, "kind");
  std::string status = argString(args, "status");
  std::string scope = toLower(argString(args, "scope"));
  // Tags have no argument of their own: they are part of the searched JSON text.
  SearchQuery search(records::firstPresent(args, {"q", "query", "task", "text"}));
  size_t limit = static_cast<size_t>(argLimit(args, "limit", 40));

  // The filters and the search keep records in collection order; only the
  // first `limit` of them are copied. Kind and status are read without
  // reading the record.
  const Collection& records = app.state.records;
  ObjectList kept;
  records.search(search, [&](size_t i) {
    if (!kind.empty() && !equalFold(records.keyText(i, TopLevelKey::kKind), kind)) return true;
    if (!status.empty() && !equalFold(records.keyText(i, TopLevelKey::kStatus), status)) {
      return true;
    }
    if (!scope.empty() &&
        toLower(argString(records.at(i), "scope")).find(scope) == std::string::npos) {
      return true;
    }
    kept.push_back(records.at(i));
    return kept.size() < limit;
  });
  return Value{{"records", records::objectListValue(kept)},
               {"count", static_cast<int64_t>(kept.size())}};
}

Result<Value> getRecordTool(App& app, Object& args) {
  auto found = findRecord(app, records::recordIDArgument(args));
  if (!found.ok()) return found.status();
  return std::move(found->object);
}

}  // namespace sorrel
