#include "store/search_index.h"

#include <algorithm>

#include "format/unicode.h"
#include "store/folded_text.h"
#include "store/object_slot.h"
#include "store/word_index.h"

namespace sorrel {

namespace {

// Objects per search segment: the unit a search's filter lets through or skips.
constexpr size_t kSegmentSlots = 1024;
// The triple filter of a segment: 2^17 bits (16 KiB for about 350 KiB of text).
constexpr int kTripleBitsLog2 = 17;
constexpr size_t kTripleWords = (size_t{1} << kTripleBitsLog2) / 64;

unsigned char fold(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + 32) : b;
}

size_t tripleBit(const char* at) {
  uint32_t triple = static_cast<uint32_t>(fold(at[0])) << 16 |
                    static_cast<uint32_t>(fold(at[1])) << 8 | fold(at[2]);
  return (triple * 2654435761u) >> (32 - kTripleBitsLog2);
}

}  // namespace

struct SearchIndex::Segment {
  // A bit for every run of three bytes that occurs in the lower-cased texts of
  // the segment's objects (hashed; a set bit may also stand for others). A
  // segment lacking a bit of one of a query's triples cannot hold a match and
  // is not read, which keeps a search that finds little from reading the
  // whole workspace. Bits of texts since replaced stay set: they only cost a
  // read that finds nothing.
  std::vector<uint64_t> triples = std::vector<uint64_t>(kTripleWords);

  // Notes the triples of `text`, read with its ASCII letters folded.
  void noteTriples(std::string_view text) {
    for (size_t i = 0; i + 2 < text.size(); ++i) {
      size_t bit = tripleBit(text.data() + i);
      triples[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }
  bool mayHold(std::string_view term) const {
    for (size_t i = 0; i + 2 < term.size(); ++i) {
      size_t bit = tripleBit(term.data() + i);
      if (!(triples[bit / 64] & (uint64_t{1} << (bit % 64)))) return false;
    }
    return true;
  }
};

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
  for (size_t s = 0; s < segments_.size(); ++s) {
    const Segment& segment = segments_[s];
    bool possible = true;
    for (std::string_view term : query.terms()) possible = possible && segment.mayHold(term);
    if (!possible) continue;
    size_t last = std::min(size, (s + 1) * kSegmentSlots);
    for (size_t position = s * kSegmentSlots; position < last; ++position) {
      bool lowered;
      std::string_view text = searched(slots, position, lowered);
      bool match = lowered ? query.matches(text)
                           : std::all_of(terms.begin(), terms.end(),
                                         [&](const FoldedTerm& term) { return term.in(text); });
      if (match && !visit(position)) return;
    }
  }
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

const WordIndex& SearchIndex::words(const std::vector<ObjectSlot>& slots) const {
  if (!words_) {
    words_ = std::make_unique<WordIndex>();
    for (size_t position = 0; position < slots.size(); ++position) {
      words_->put(position, slots[position].view());
    }
  }
  return *words_;
}

void SearchIndex::note(const std::vector<ObjectSlot>& slots, size_t position) {
  size_t s = position / kSegmentSlots;
  while (segments_.size() <= s) segments_.emplace_back();
  const ObjectSlot& slot = slots[position];
  std::string_view text = slot.view();
  if (!slot.ascii() && lowersBeyondASCII(text)) {
    text = lowered_[position] = toLower(text);
  }
  segments_[s].noteTriples(text);
}

void SearchIndex::add(const std::vector<ObjectSlot>& slots, size_t position) {
  note(slots, position);
  if (words_) words_->put(position, slots[position].view());
}

void SearchIndex::update(const std::vector<ObjectSlot>& slots, size_t position) {
  lowered_.erase(position);
  note(slots, position);
  if (words_) words_->put(position, slots[position].view());
}

void SearchIndex::remove(const std::vector<ObjectSlot>& slots, size_t position) {
  if (words_) words_->erase(position);
  rebuildFrom(slots, position);
}

void SearchIndex::rebuildFrom(const std::vector<ObjectSlot>& slots, size_t position) {
  segments_.resize(std::min(segments_.size(), position / kSegmentSlots));
  size_t first = segments_.size() * kSegmentSlots;
  std::erase_if(lowered_, [first](const auto& entry) { return entry.first >= first; });
  for (size_t q = first; q < slots.size(); ++q) note(slots, q);
}

void SearchIndex::clear() {
  segments_.clear();
  lowered_.clear();
  words_.reset();
}

}  // namespace sorrel
