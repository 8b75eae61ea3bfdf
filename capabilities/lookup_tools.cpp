// find_capabilities and get_capability: reading capabilities, including the
// records whose kind is capability.
#include "capabilities/capability_model.h"
#include "capabilities/capability_tools.h"
#include "capabilities/version_history.h"
#include "format/unicode.h"
#include "toolkit/capability_lookup.h"
#include "toolkit/match.h"
#include "toolkit/paging.h"

namespace sorrel {

namespace {

// The capability items holding at least one of the query's words, ranked;
// their words are weighed over the capabilities and all records together.
ObjectList rankedCapabilityItems(const App& app, std::string_view query, std::string_view status,
                                 const Paging& paging, int64_t limit, size_t* matched) {
  const Collection& capabilities = app.state.capabilities;
  const Collection& records = app.state.records;
  // An empty status lets everything through; otherwise the comparison ignores case.
  auto statusWanted = [&](const Collection& collection, size_t i) {
    return status.empty() || equalFold(collection.keyText(i, TopLevelKey::kStatus), status);
  };
  // The filters decide what is returned, not what is weighed: a note holding a query word
  // influences the ranking but cannot appear in the page. Filtering takes place inside the ranking
  // call, so offset and limit apply to wanted items only.
  return rankedPage(WordRanking({&capabilities, &records}, query),
                    {{&capabilities, [&](size_t i) { return statusWanted(capabilities, i); }},
                     {&records,
                      [&](size_t i) {
                        return isCapabilityKind(records.keyText(i, TopLevelKey::kKind)) &&
                               statusWanted(records, i);
                      }}},
                    paging.offset, limit, matched);
}

}  // namespace

Result<Value> findCapabilities(App& app, Object& args) {
  auto match = readMatch(args);
  if (!match.ok()) return match.status();
  // Versions are listed by a separate function with the same arguments, so none of the search
  // below applies to them. A bad match argument has already been refused by then.
  if (argString(args, "kind") == "capability_version") return listCapabilityVersions(app, args);
  std::string query = firstGiven(args, {"task", "q", "query"});
  std::string status = argString(args, "status");
  Paging paging = readPaging(args);
  int64_t limit = argLimit(args, "limit", 20);
  ObjectList page;
  size_t total = 0;
  if (ranksBy(*match, query)) {
    page = rankedCapabilityItems(app, query, status, paging, limit, &total);
  } else {
    ObjectList found = searchCapabilityItems(app, query);
    // The status has to be applied before the page is cut, or a page could come out short while
    // later matches remain.
    if (!status.empty()) found = filterEquals(found, "status", status);
    page = pageMaps(found, paging.offset, limit);
    // Counted before the cut, so it tells how many items match, not how many are returned: 205
    // matches with a limit of 200 give 205.
    total = found.size();
  }
  Value list = objectListValue(page);
  Value result{{"abilities", list}, {"capabilities", list}};
  // Added only on request, so a plain call keeps its two keys, which hold the same list.
  if (paging.requested) result["total"] = static_cast<int64_t>(total);
  return result;
}

Result<Value> getCapability(App& app, Object& args) {
  std::string id = firstGiven(args, {"id", "ability_id", "capability_id"});
  // Capabilities come before the records that are capabilities, so a match
  // among them wins.
  auto found = findMapByID(app.state.capabilities, id);
  if (found.ok()) return std::move(found->object);
  ObjectList records;
  // Gathered only after the capabilities gave no match, and filtered by kind first, so the
  // identifier of a note is reported as not found.
  for (size_t i : app.state.records.positionsOfKind(isCapabilityKind)) {
    records.push_back(app.state.records.at(i));
  }
  // An empty identifier ends here as "capability not found: ", unlike in the changing tools, which
  // say that an id is required.
  auto record = getByID(records, id, "capability");
  if (!record.ok()) return Error{record.message()};
  return std::move(*record);
}

}  // namespace sorrel
