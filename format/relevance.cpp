/*
 * Scores texts against a query in two passes. The first reads each text once for its weighted
 * length, its stamp and its query word frequencies; the second scores, because mean length and
 * word rarity are known only after all texts are read. rankedBefore settles the order for both the
 * full and the partial sort.
 */
#include "format/relevance.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "format/words.h"

namespace sorrel {

namespace {

// The usual BM25 constants: frequency saturates softly, and length counts
// three quarters.
constexpr double kSaturation = 1.2;
constexpr double kLengthShare = 0.75;

}  // namespace

// With 10 objects, a word held by 1 weighs log(1 + 9.5 / 1.5), about 1.99, while one held by all
// 10 still weighs about 0.05.
double wordRarity(const CorpusStatistics& corpus, double holding) {
  return std::log(1.0 + (corpus.objects - holding + 0.5) / (holding + 0.5));
}

double wordScore(double rarity, double frequency, double length, const CorpusStatistics& corpus) {
  // Without a mean length the object counts as average, which avoids dividing by zero. At average
  // length norm is 1.2, so frequency 1 adds the rarity itself and frequency 3 about 1.57 times it.
  double relative = corpus.meanLength > 0 ? length / corpus.meanLength : 1.0;
  double norm = kSaturation * (1.0 - kLengthShare + kLengthShare * relative);
  return rarity * frequency * (kSaturation + 1.0) / (frequency + norm);
}

bool rankedBefore(const RankedItem& a, const RankedItem& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.stamp != b.stamp) return a.stamp > b.stamp;
  // Distinct positions leave no two items equal, so the unstable sorts below still give a
  // repeatable order.
  return a.position > b.position;
}

void keepBest(std::vector<RankedItem>& items, size_t count) {
  if (count == 0 || count >= items.size()) {
    std::sort(items.begin(), items.end(), rankedBefore);
    return;
  }
  // Only the first `count` places get sorted; the others are left in no set order and then cut
  // off.
  std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count), items.end(),
                    rankedBefore);
  items.resize(count);
}

std::vector<RankedItem> rankTexts(const std::vector<std::string_view>& texts,
                                  std::string_view query) {
  std::vector<std::string> words = queryWords(query);
  struct Read {
    std::map<std::string, double, std::less<>> frequency;
    double length = 0;
    uint64_t stamp = 0;
  };
  std::vector<Read> read(texts.size());
  CorpusStatistics corpus;
  double total = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    Read& object = read[i];
    object.stamp = forEachObjectWord(texts[i], [&](std::string_view form, uint32_t weight) {
                     object.length += weight;
                     // Every word adds to the length, but only query words are counted, so an
                     // empty frequency map later means that the object matches nothing.
                     if (std::find(words.begin(), words.end(), form) != words.end()) {
                       object.frequency[std::string(form)] += weight;
                     }
                   }).stamp;
    total += object.length;
  }
  corpus.objects = static_cast<double>(texts.size());
  corpus.meanLength = texts.empty() ? 0 : total / corpus.objects;

  std::vector<double> rarity;
  for (const std::string& word : words) {
    double holding = 0;
    for (const Read& object : read) holding += object.frequency.count(word) != 0 ? 1 : 0;
    rarity.push_back(wordRarity(corpus, holding));
  }
  std::vector<RankedItem> ranked;
  for (size_t i = 0; i < read.size(); ++i) {
    if (read[i].frequency.empty()) continue;
    RankedItem item{0, read[i].stamp, i};
    for (size_t w = 0; w < words.size(); ++w) {
      auto found = read[i].frequency.find(words[w]);
      if (found == read[i].frequency.end()) continue;
      item.score += wordScore(rarity[w], found->second, read[i].length, corpus);
    }
    ranked.push_back(item);
  }
  keepBest(ranked, 0);
  return ranked;
}

}  // namespace sorrel
