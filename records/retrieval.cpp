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
  SearchQuery search(firstGiven(args, {"q", "query", "task", "text"}));
  size_t limit = static_cast<size_t>(argLimit(args, "limit", 40));
  Paging paging = readPaging(args);
  auto offset = static_cast<uint64_t>(paging.offset);

  // The filters and the search keep records in collection order; only the
  // page of them is copied. Kind and status are read without reading the
  // record. A paging caller also learns how many match, so the search then
  // goes to the end.
  const Collection& records = app.state.records;
  ObjectList kept;
  uint64_t matched = 0;
  records.search(search, [&](size_t i) {
    if (!kind.empty() && !equalFold(records.keyText(i, TopLevelKey::kKind), kind)) return true;
    if (!status.empty() && !equalFold(records.keyText(i, TopLevelKey::kStatus), status)) {
      return true;
    }
    if (!scope.empty() &&
        toLower(argString(records.at(i), "scope")).find(scope) == std::string::npos) {
      return true;
    }
    if (matched++ >= offset && kept.size() < limit) kept.push_back(records.at(i));
    return paging.requested || kept.size() < limit;
  });
  Value result{{"records", objectListValue(kept)}, {"count", static_cast<int64_t>(kept.size())}};
  if (paging.requested) result["total"] = static_cast<int64_t>(matched);
  return result;
}

Result<Value> getRecordTool(App& app, Object& args) {
  auto found = findRecord(app, records::recordIDArgument(args));
  if (!found.ok()) return found.status();
  return std::move(found->object);
}

}  // namespace sorrel
