// The "match" argument of the search tools. "all" (the default) keeps the
// objects whose JSON text holds every query term, in collection order, as
// searchMaps does. "any" keeps the objects holding at least one of the query's
// words and ranks them, most relevant first (word_index_ranking.h); "limit"
// and "offset" then cut the ranked list.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "format/result.h"
#include "format/value.h"
#include "store/word_index_ranking.h"
#include "toolkit/readers.h"

namespace sorrel {

enum class Match { kAll, kAny };

// Reads "match": absent, null or the empty text mean `fallback`; any value
// other than "all" or "any" fails with "match must be all or any".
Result<Match> readMatch(const Object& args, Match fallback = Match::kAll);

// True when a search is ranked: "any" with a query that is not blank. A blank
// query keeps everything in collection order, whatever the match.
bool ranksBy(Match match, std::string_view query);

// Copies of the ranked objects from `offset` on, at most `limit` of them
// (limit above 0). `*matched`, when given, is set to how many matched in all.
ObjectList rankedPage(const WordRanking& ranking, const std::vector<WordRanking::Source>& sources,
                      int64_t offset, int64_t limit, size_t* matched = nullptr);

// Copies of the objects of a list (not a collection) that hold at least one
// of the query's words, ranked alike with the list's own statistics.
ObjectList rankMaps(const ObjectList& list, std::string_view query);

}  // namespace sorrel
