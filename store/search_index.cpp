#include "store/search_index.h"

#include <algorithm>

#include "format/unicode.h"
#include "store/folded_text.h"
#include "store/object_slot.h"
#include "store/word_index.h"

namespace sorrel {

SearchIndex::SearchIndex() = default;
SearchIndex::SearchIndex(SearchIndex&&) noexcept = default;
SearchIndex& SearchIndex::operator=(SearchIndex&&) noexcept = default;
SearchIndex::~SearchIndex() = default;

std::string_view SearchIndex::searched(const std::vector<ObjectSlot>& slots, size_t position,
                                       bool& lowered) const {
  const ObjectSlot& slot = slots[position];
  lowered = false;
  if (!slot.ascii() && !lowered_.empty()) {
    auto it = lowered_.find(position);
    if (it != lowered_.end()) {
      lowered = true;
      return it->second;
    }
  }
  return slot.view();
}

void SearchIndex::search(const SearchQuery& query, const std::vector<ObjectSlot>& slots,
                         const std::function<bool(size_t)>& visit) const {
  size_t size = slots.size();
  if (query.blank()) {
    for (size_t position = 0; position < size; ++position) {
      if (!visit(position)) return;
    }
    return;
  }
  // The longest term is the rarest, as a rule: it is looked for first, and the
  // others only inside the objects that hold it.
  std::vector<FoldedTerm> terms;
  for (std::string_view term : query.terms()) {
    // Stored JSON text holds no NUL byte, so such a term matches nothing.
    if (term.find('\0') != std::string_view::npos) return;
    terms.emplace_back(term);
  }
  std::stable_sort(terms.begin(), terms.end(), [](const FoldedTerm& a, const FoldedTerm& b) {
    return a.term().size() > b.term().size();
  });
  // Without the whole filter (a search soon after the start, before the
  // process was idle long enough to make it), a search reads the texts the
  // filter does not yet cover, about a tenth of the cost of making it. A
  // process that keeps searching without a pause makes it whole on its fifth
  // such search, having paid at most about half as much again.
  constexpr int kSearchesBeforeMaking = 4;
  if (!filter_.built()) {
    if (searchesUnfiltered_ >= kSearchesBeforeMaking) {
      filter_.buildSome(size, textAt(slots), size);
    } else {
      ++searchesUnfiltered_;
    }
  }
  // The candidates lie scattered over the texts. They are compared in
  // batches, each object's slot and text asked of memory a few objects ahead
  // of its turn, so the waits for memory overlap instead of adding up.
  constexpr size_t kBatch = 256, kSlotsAhead = 10, kTextsAhead = 4;
  std::vector<uint32_t> batch;
  batch.reserve(kBatch + 64);
  auto compare = [&]() {
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i + kSlotsAhead < batch.size()) __builtin_prefetch(&slots[batch[i + kSlotsAhead]]);
      if (i + kTextsAhead < batch.size()) {
        const ObjectSlot& ahead = slots[batch[i + kTextsAhead]];
        for (size_t at = 0; at < ahead.length; at += 64) __builtin_prefetch(ahead.text + at);
      }
      size_t position = batch[i];
      bool lowered;
      std::string_view text = searched(slots, position, lowered);
      bool match = lowered ? query.matches(text)
                           : std::all_of(terms.begin(), terms.end(),
                                         [&](const FoldedTerm& term) { return term.in(text); });
      if (match && !visit(position)) return false;
    }
    batch.clear();
    return true;
  };
  bool going = true;
  filter_.candidates(query.terms(), size, [&](size_t first, uint64_t mask) {
    for (; mask != 0; mask &= mask - 1) {
      batch.push_back(static_cast<uint32_t>(first + static_cast<size_t>(__builtin_ctzll(mask))));
    }
    if (batch.size() >= kBatch) going = compare();
    return going;
  });
  if (going) compare();
}

TrigramFilter::TextAt SearchIndex::textAt(const std::vector<ObjectSlot>& slots) const {
  return [this, &slots](size_t position) {
    bool lowered;
    return searched(slots, position, lowered);
  };
}

bool SearchIndex::matches(const SearchQuery& query, const std::vector<ObjectSlot>& slots,
                          size_t position) const {
  if (query.blank()) return true;
  bool lowered;
  std::string_view text = searched(slots, position, lowered);
  if (lowered) return query.matches(text);
  for (std::string_view term : query.terms()) {
    if (term.find('\0') != std::string_view::npos || !FoldedTerm(term).in(text)) return false;
  }
  return true;
}

bool SearchIndex::prepare(const std::vector<ObjectSlot>& slots, size_t objects) {
  return filter_.buildSome(slots.size(), textAt(slots), objects);
}

const WordIndex& SearchIndex::words(const std::vector<ObjectSlot>& slots) const {
  if (!words_) {
    words_ = std::make_unique<WordIndex>();
    for (size_t position = 0; position < slots.size(); ++position) {
      words_->put(position, slots[position].view());
    }
  }
  return *words_;
}

std::string_view SearchIndex::note(const std::vector<ObjectSlot>& slots, size_t position) {
  const ObjectSlot& slot = slots[position];
  if (!slot.ascii() && lowersBeyondASCII(slot.view())) {
    return lowered_[position] = toLower(slot.view());
  }
  return slot.view();
}

void SearchIndex::add(const std::vector<ObjectSlot>& slots, size_t position) {
  filter_.add(position, note(slots, position));
  if (words_) words_->put(position, slots[position].view());
}

void SearchIndex::update(const std::vector<ObjectSlot>& slots, size_t position) {
  lowered_.erase(position);
  filter_.update(position, note(slots, position));
  if (words_) words_->put(position, slots[position].view());
}

void SearchIndex::remove(const std::vector<ObjectSlot>& slots, size_t position) {
  if (words_) words_->erase(position);
  // The copies after the removed object move down with it.
  std::unordered_map<size_t, std::string> moved;
  for (auto& [at, text] : lowered_) {
    if (at != position) moved.emplace(at > position ? at - 1 : at, std::move(text));
  }
  lowered_ = std::move(moved);
  filter_.remove(position, slots.size(), textAt(slots));
}

void SearchIndex::rebuild(const std::vector<ObjectSlot>& slots) {
  clear();
  for (size_t position = 0; position < slots.size(); ++position) note(slots, position);
}

void SearchIndex::clear() {
  filter_.clear();
  lowered_.clear();
  words_.reset();
}

}  // namespace sorrel
