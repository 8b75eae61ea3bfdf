// Paging through a listing: the optional "offset" argument of the listing
// tools. Without it a listing gives its first matches, as it always did; with
// it a caller can step through a collection of any size one page at a time.
#pragma once

#include <cstdint>
#include <string_view>

#include "format/value.h"
#include "toolkit/readers.h"

namespace sorrel {

struct Paging {
  // Whether the caller gave "offset"; only then does a listing also report
  // "total", so results without it stay exactly as they were.
  bool requested = false;
  // How many matches come before the page: 0 or more.
  int64_t offset = 0;
};

// Reads "offset" as argInt does; absent, not a number or below zero means 0.
Paging readPaging(const Object& args);

// The matches from `offset` on, at most `limit` of them (all the rest when
// `limit` is 0 or less).
ObjectList pageMaps(const ObjectList& list, int64_t offset, int64_t limit);

// pageMaps of searchMaps(collection, query), copying only the page: a page of
// a large collection costs a walk over its cached search texts, not a copy of
// every match. `limit` must be above 0.
ObjectList pageOfMatches(const Collection& collection, std::string_view query, int64_t offset,
                         int64_t limit);

}  // namespace sorrel
