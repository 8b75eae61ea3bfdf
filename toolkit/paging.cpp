/*
 * Reads the offset and cuts pages, either from a finished list or while walking a collection's
 * matches.
 */
#include "toolkit/paging.h"

namespace sorrel {

Paging readPaging(const Object& args) {
  Paging paging;
  // Tested on the text, so "x" counts as given although its offset becomes 0.
  paging.requested = !argString(args, "offset").empty();
  int64_t offset = argInt(args, "offset", 0);
  paging.offset = offset > 0 ? offset : 0;
  return paging;
}

ObjectList pageMaps(const ObjectList& list, int64_t offset, int64_t limit) {
  if (offset <= 0) return limitMaps(list, limit);
  if (static_cast<uint64_t>(offset) >= list.size()) return {};
  auto first = list.begin() + offset;
  // Comparing `limit` with what remains avoids overflow in offset + limit.
  auto rest = static_cast<uint64_t>(list.end() - first);
  auto last = limit > 0 && static_cast<uint64_t>(limit) < rest ? first + limit : list.end();
  return ObjectList(first, last);
}

ObjectList pageOfMatches(const Collection& collection, std::string_view query, int64_t offset,
                         int64_t limit) {
  ObjectList page;
  if (limit <= 0) return page;
  int64_t matched = 0;
  collection.search(SearchQuery(query), [&](size_t i) {
    // With offset 2 and limit 2, matches 0 and 1 are only counted; 2 and 3 are copied, then the
    // walk stops.
    if (matched++ >= offset) page.push_back(collection.at(i));
    return static_cast<int64_t>(page.size()) < limit;
  });
  return page;
}

}  // namespace sorrel
