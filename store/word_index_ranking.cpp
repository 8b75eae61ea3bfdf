#include "store/word_index_ranking.h"

#include <algorithm>

#include "format/words.h"
#include "store/word_index.h"

namespace sorrel {

WordRanking::WordRanking(const std::vector<const Collection*>& pool, std::string_view query)
    : words_(queryWords(query)) {
  double total = 0;
  for (const Collection* collection : pool) {
    const WordIndex& index = collection->words();
    corpus_.objects += static_cast<double>(index.objects());
    total += static_cast<double>(index.totalLength());
  }
  corpus_.meanLength = corpus_.objects > 0 ? total / corpus_.objects : 0;
  for (const std::string& word : words_) {
    double holding = 0;
    for (const Collection* collection : pool) {
      const WordIndex& index = collection->words();
      for (const WordIndex::Posting& posting : index.postings(word)) {
        holding += index.live(posting.document) ? 1 : 0;
      }
    }
    rarity_.push_back(wordRarity(corpus_, holding));
  }
}

std::vector<WordRanking::Hit> WordRanking::rank(const std::vector<Source>& sources, size_t count,
                                                size_t* matched) const {
  std::vector<RankedItem> items;
  // Where each source that has objects begins in the one sequence of
  // positions, and which source it is.
  std::vector<size_t> first, which;
  size_t next = 0;
  std::vector<double> scores;
  std::vector<uint32_t> touched;
  for (size_t s = 0; s < sources.size(); ++s) {
    const Source& source = sources[s];
    const WordIndex& index = source.collection->words();
    if (index.objects() == 0) continue;
    first.push_back(next);
    which.push_back(s);
    scores.assign(index.documents(), 0.0);
    touched.clear();
    // Word by word, as the reference ranking adds them up, so that both give
    // the same scores to the last bit.
    for (size_t w = 0; w < words_.size(); ++w) {
      for (const WordIndex::Posting& posting : index.postings(words_[w])) {
        uint32_t document = posting.document;
        if (!index.live(document)) continue;
        if (scores[document] == 0.0) touched.push_back(document);
        scores[document] += wordScore(rarity_[w], posting.frequency, index.length(document), corpus_);
      }
    }
    for (uint32_t document : touched) {
      size_t position = index.position(document);
      if (source.keep && !source.keep(position)) continue;
      items.push_back({scores[document], index.stamp(document), next + position});
    }
    next += index.objects();
  }
  if (matched != nullptr) *matched = items.size();
  keepBest(items, count);
  std::vector<Hit> hits;
  hits.reserve(items.size());
  for (const RankedItem& item : items) {
    auto at = static_cast<size_t>(
        std::upper_bound(first.begin(), first.end(), item.position) - first.begin() - 1);
    hits.push_back({which[at], item.position - first[at]});
  }
  return hits;
}

}  // namespace sorrel
