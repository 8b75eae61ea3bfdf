// retrieve_records and get_record: reading records back, filtered or by identifier.
#include "format/unicode.h"
#include "records/record_lookup.h"
#include "records/record_model.h"
#include "records/record_tools.h"
#include "toolkit/paging.h"

namespace sorrel {

Result<Value> retrieveRecords(App& app, Object& args) {
  std::string kind = argString(args, "kind");
  std::string status = argString(args, "status");
  std::string scope = toLower(argString(args, "scope"));
  // Tags have no argument of their own: they are part of the searched JSON text.
  SearchQuery search(records::firstPresent(args, {"q", "query", "task", "text"}));
  size_t limit = static_cast<size_t>(argLimit(args, "limit", 40));
  Paging paging = readPaging(args);
  auto offset = static_cast<uint64_t>(paging.offset);

  // The filters and the search keep records in collection order; only the
  // page of them is copied. Search reads each record's cached text. A paging
  // caller also learns how many match, so the walk then goes to the end.
  const Collection& records = app.state.records;
  ObjectList kept;
  uint64_t matched = 0;
  for (size_t i = 0; i < records.size() && (paging.requested || kept.size() < limit); ++i) {
    const Object& record = records.at(i);
    if (!kind.empty() && !equalFold(argString(record, "kind"), kind)) continue;
    if (!status.empty() && !equalFold(argString(record, "status"), status)) continue;
    if (!scope.empty() && toLower(argString(record, "scope")).find(scope) == std::string::npos) {
      continue;
    }
    if (!search.blank() && !search.matches(records.searchText(i))) continue;
    if (matched++ >= offset && kept.size() < limit) kept.push_back(record);
  }
  Value result{{"records", records::objectListValue(kept)},
               {"count", static_cast<int64_t>(kept.size())}};
  if (paging.requested) result["total"] = static_cast<int64_t>(matched);
  return result;
}

Result<Value> getRecordTool(App& app, Object& args) {
  auto found = findRecord(app, records::recordIDArgument(args));
  if (!found.ok()) return found.status();
  return std::move(found->object);
}

}  // namespace sorrel
