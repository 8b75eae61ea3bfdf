// How relevant an object is to a query: a BM25 score over the query's words.
// A word adds more when it is rare among the objects searched, when it occurs
// more often in the object (with diminishing returns) and when the object is
// short; a word in a title counts as if written three times (fieldWeight).
// The order of results, most relevant first, is the same everywhere ranked
// search is offered: by score, then the newer "created_at", then the later
// position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sorrel {

// What the objects searched share: how many there are and their mean length
// in weighted words.
struct CorpusStatistics {
  double objects = 0;
  double meanLength = 0;
};

// The weight of a word that `holding` of the objects hold: BM25's inverse
// document frequency, log(1 + (N - n + 0.5) / (n + 0.5)), always above 0.
double wordRarity(const CorpusStatistics& corpus, double holding);

// What one word adds to an object's score: its rarity times the saturated,
// length-normalised weighted frequency of the word in the object.
double wordScore(double rarity, double frequency, double length, const CorpusStatistics& corpus);

// One ranked object: where it is and what decides its place.
struct RankedItem {
  double score = 0;
  uint64_t stamp = 0;
  // The object's position; callers that merge several lists number them in
  // one sequence so that the later object wins a full tie.
  size_t position = 0;
};

// True when `a` comes before `b`: higher score, then newer, then later.
bool rankedBefore(const RankedItem& a, const RankedItem& b);

// Orders `items` and keeps at most `count` of them (all when count is 0).
void keepBest(std::vector<RankedItem>& items, size_t count);

// The reference ranking of JSON objects given as texts, without an index: the
// positions of the objects holding at least one query word, ordered. The
// statistics are those of the texts given. Used for short lists made on the
// fly, and as the measure an index must agree with.
std::vector<RankedItem> rankTexts(const std::vector<std::string_view>& texts,
                                  std::string_view query);

}  // namespace sorrel
