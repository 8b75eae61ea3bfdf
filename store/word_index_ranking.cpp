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

const std::vector<double>& WordRanking::scoresOf(const Collection& collection) const {
  auto [cached, added] = scores_.try_emplace(&collection);
  std::vector<double>& scores = cached->second;
  if (!added) return scores;
  const WordIndex& index = collection.words();
  scores.assign(index.documents(), 0.0);
  // Word by word, as the reference ranking adds them up, so that both give
  // the same scores to the last bit.
  for (size_t w = 0; w < words_.size(); ++w) {
    for (const WordIndex::Posting& posting : index.postings(words_[w])) {
      uint32_t document = posting.document;
      if (!index.live(document)) continue;
      scores[document] += wordScore(rarity_[w], posting.frequency, index.length(document), corpus_);
    }
  }
  return scores;
}

namespace {

// The best `count` items offered (all when count is 0), kept in a heap whose
// top is the worst of them, so that a search matching most of a large
// collection keeps only a page's worth.
class BestItems {
 public:
  explicit BestItems(size_t count) : count_(count) {}
  void offer(const RankedItem& item) {
    ++offered_;
    if (count_ == 0 || items_.size() < count_) {
      items_.push_back(item);
      if (count_ != 0) std::push_heap(items_.begin(), items_.end(), rankedBefore);
    } else if (rankedBefore(item, items_.front())) {
      std::pop_heap(items_.begin(), items_.end(), rankedBefore);
      items_.back() = item;
      std::push_heap(items_.begin(), items_.end(), rankedBefore);
    }
  }
  size_t offered() const { return offered_; }
  // The kept items, best first.
  std::vector<RankedItem> take() {
    keepBest(items_, 0);
    return std::move(items_);
  }

 private:
  size_t count_;
  size_t offered_ = 0;
  std::vector<RankedItem> items_;
};

}  // namespace

std::vector<WordRanking::Hit> WordRanking::rank(const std::vector<Source>& sources, size_t count,
                                                size_t* matched) const {
  BestItems best(count);
  // Where each source that has objects begins in the one sequence of
  // positions, and which source it is.
  std::vector<size_t> first, which;
  size_t next = 0;
  for (size_t s = 0; s < sources.size(); ++s) {
    const Source& source = sources[s];
    const WordIndex& index = source.collection->words();
    if (index.objects() == 0) continue;
    first.push_back(next);
    which.push_back(s);
    const std::vector<double>& scores = scoresOf(*source.collection);
    // In document order, which is nearly the collection's, so that a filter
    // reads the objects' keys in order rather than jumping about.
    for (uint32_t document = 0; document < scores.size(); ++document) {
      if (scores[document] == 0.0) continue;
      size_t position = index.position(document);
      if (source.keep && !source.keep(position)) continue;
      best.offer({scores[document], index.stamp(document), next + position});
    }
    next += index.objects();
  }
  if (matched != nullptr) *matched = best.offered();
  std::vector<RankedItem> items = best.take();
  std::vector<Hit> hits;
  hits.reserve(items.size());
  for (const RankedItem& item : items) {
    auto at = static_cast<size_t>(std::upper_bound(first.begin(), first.end(), item.position) -
                                  first.begin() - 1);
    hits.push_back({which[at], item.position - first[at]});
  }
  return hits;
}

}  // namespace sorrel
