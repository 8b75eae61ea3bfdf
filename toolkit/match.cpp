/*
 * Turns a search request into ranked results. readMatch gives the mode, ranksBy says whether it
 * calls for ranking, and rankedPage (collections) or rankMaps (a plain list) resolves the
 * ranking's positions into object copies.
 */
#include "toolkit/match.h"

#include "format/json_text.h"
#include "format/relevance.h"
#include "format/unicode.h"

namespace sorrel {

Result<Match> readMatch(const Object& args, Match fallback) {
  std::string match = argString(args, "match");
  if (match.empty()) return fallback;
  if (match == "all") return Match::kAll;
  if (match == "any") return Match::kAny;
  return fail("match must be all or any");
}

bool ranksBy(Match match, std::string_view query) {
  return match == Match::kAny && !trimSpace(query).empty();
}

ObjectList rankedPage(const WordRanking& ranking, const std::vector<WordRanking::Source>& sources,
                      int64_t offset, int64_t limit, size_t* matched) {
  size_t skip = offset > 0 ? static_cast<size_t>(offset) : 0;
  // The page is cut from the front of the ranked order, so offset 20 with limit 10 asks for 30
  // hits and copies hits 20 to 29.
  std::vector<WordRanking::Hit> hits =
      ranking.rank(sources, skip + static_cast<size_t>(limit), matched);
  ObjectList page;
  for (size_t i = skip; i < hits.size(); ++i) {
    page.push_back(sources[hits[i].source].collection->at(hits[i].position));
  }
  return page;
}

ObjectList rankMaps(const ObjectList& list, std::string_view query) {
  std::vector<std::string> texts;
  texts.reserve(list.size());
  for (const Object& object : list) texts.push_back(toJSON(object));
  ObjectList ranked;
  // `texts` is filled in list order, so a position in it is also a position in `list`.
  for (const RankedItem& item : rankTexts({texts.begin(), texts.end()}, query)) {
    ranked.push_back(list[item.position]);
  }
  return ranked;
}

}  // namespace sorrel
