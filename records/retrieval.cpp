// retrieve_records and get_record: reading records back, filtered or by identifier.
#include "format/unicode.h"
#include "records/record_lookup.h"
#include "records/record_model.h"
#include "records/record_tools.h"
#include "toolkit/match.h"
#include "toolkit/paging.h"

namespace sorrel {

Result<Value> retrieveRecords(App& app, Object& args) {
  auto match = readMatch(args);
  if (!match.ok()) return match.status();
  std::string kind = argString(args, "kind");
  std::string status = argString(args, "status");
  std::string scope = toLower(argString(args, "scope"));
  // Tags have no argument of their own: they are part of the searched JSON text.
  std::string query = firstGiven(args, {"q", "query", "task", "text"});
  size_t limit = static_cast<size_t>(argLimit(args, "limit", 40));
  Paging paging = readPaging(args);
  auto offset = static_cast<uint64_t>(paging.offset);

  // Kind and status are read without reading the record.
  const Collection& records = app.state.records;
  auto wanted = [&](size_t i) {
    if (!kind.empty() && !equalFold(records.keyText(i, TopLevelKey::kKind), kind)) return false;
    if (!status.empty() && !equalFold(records.keyText(i, TopLevelKey::kStatus), status)) {
      return false;
    }
    return scope.empty() ||
           toLower(argString(records.at(i), "scope")).find(scope) != std::string::npos;
  };
  ObjectList kept;
  uint64_t matched = 0;
  if (ranksBy(*match, query)) {
    size_t ranked = 0;
    kept = rankedPage(WordRanking({&records}, query), {{&records, wanted}}, paging.offset,
                      static_cast<int64_t>(limit), &ranked);
    matched = ranked;
  } else {
    // The filters and the search keep records in collection order; only the
    // page of them is copied. A paging caller also learns how many match, so
    // the search then goes to the end.
    records.search(SearchQuery(query), [&](size_t i) {
      if (!wanted(i)) return true;
      if (matched++ >= offset && kept.size() < limit) kept.push_back(records.at(i));
      return paging.requested || kept.size() < limit;
    });
  }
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
