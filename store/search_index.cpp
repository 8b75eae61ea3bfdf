#include "store/search_index.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "format/unicode.h"
#include "store/object_slot.h"
#include "store/text_arena.h"
#include "store/word_index.h"

namespace sorrel {

namespace {

// Objects per search segment: a change re-lowers at most one segment's worth
// of text, and a scan walks few, large, contiguous buffers.
constexpr size_t kSegmentSlots = 1024;
// The triple filter of a segment: 2^17 bits (16 KiB for about 350 KiB of text).
constexpr int kTripleBitsLog2 = 17;
constexpr size_t kTripleWords = (size_t{1} << kTripleBitsLog2) / 64;

// The first occurrence of `term` (not empty) in [base, base + size), or
// nullptr. A search that finds little reads every byte of the segments its
// filter lets through, so this is where its time goes: sixteen positions at a
// time are checked for the term's first and last bytes together, and only
// positions holding both are compared in full. In lower-cased text, pairs of
// bytes a term's length apart rarely repeat its ends, so few are.
const char* findTerm(const char* base, size_t size, std::string_view term) {
  size_t n = term.size();
  if (n == 0) return base;
  if (n > size) return nullptr;
  if (n == 1) return static_cast<const char*>(std::memchr(base, term[0], size));
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(term[0]);
  const __m128i last = _mm_set1_epi8(term[n - 1]);
  for (; i + n - 1 + 16 <= size; i += 16) {
    __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + n - 1));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, last))));
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(base + at + 1, term.data() + 1, n - 2) == 0) return base + at;
      mask &= mask - 1;
    }
  }
#endif
  const void* rest = memmem(base + i, size - i, term.data(), n);
  return static_cast<const char*>(rest);
}

}  // namespace

struct SearchIndex::Segment {
  // The lower-cased texts of the segment's objects, each followed by a NUL
  // byte, which JSON text never holds (control characters are escaped). Made
  // at load in the collection's arena; the first change moves it into `owned`.
  const char* loaded = nullptr;
  size_t loadedSize = 0;
  std::string owned;
  std::string_view text() const {
    return loaded != nullptr ? std::string_view(loaded, loadedSize) : std::string_view(owned);
  }
  std::string& writable() {
    if (loaded != nullptr) {
      owned.assign(loaded, loadedSize);
      loaded = nullptr;
    }
    return owned;
  }
  // Where each object's text ends (the position of its NUL).
  std::vector<size_t> ends;
  // A bit for every run of three bytes that occurs in `lowered` (hashed; a
  // set bit may also stand for others). A segment lacking a bit of one of a
  // query's triples cannot hold a match and is not scanned, which keeps a
  // search that finds little from reading the whole workspace.
  std::vector<uint64_t> triples = std::vector<uint64_t>(kTripleWords);

  static size_t tripleBit(const char* at) {
    uint32_t triple = static_cast<uint32_t>(static_cast<unsigned char>(at[0])) << 16 |
                      static_cast<uint32_t>(static_cast<unsigned char>(at[1])) << 8 |
                      static_cast<unsigned char>(at[2]);
    return (triple * 2654435761u) >> (32 - kTripleBitsLog2);
  }
  // Notes the triples that start in [from, to).
  void noteTriples(size_t from, size_t to) {
    std::string_view lowered = text();
    for (size_t i = from; i < to && i + 2 < lowered.size(); ++i) {
      size_t bit = tripleBit(lowered.data() + i);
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

void SearchIndex::search(const SearchQuery& query, size_t size,
                         const std::function<bool(size_t)>& visit) const {
  if (query.blank()) {
    for (size_t position = 0; position < size; ++position) {
      if (!visit(position)) return;
    }
    return;
  }
  // The longest term is the rarest, as a rule: it is looked for first, and the
  // others only inside the objects that hold it.
  std::string_view anchor;
  for (std::string_view term : query.terms()) {
    // Stored JSON text holds no NUL byte, so such a term matches nothing.
    if (term.find('\0') != std::string_view::npos) return;
    if (term.size() > anchor.size()) anchor = term;
  }
  for (size_t s = 0; s < segments_.size(); ++s) {
    const Segment& segment = segments_[s];
    bool possible = true;
    for (std::string_view term : query.terms()) possible = possible && segment.mayHold(term);
    if (!possible) continue;
    std::string_view lowered = segment.text();
    const char* base = lowered.data();
    size_t from = 0;
    while (from < lowered.size()) {
      const char* hit = findTerm(base + from, lowered.size() - from, anchor);
      if (hit == nullptr) break;
      size_t offset = static_cast<size_t>(hit - base);
      size_t k =
          static_cast<size_t>(std::upper_bound(segment.ends.begin(), segment.ends.end(), offset) -
                              segment.ends.begin());
      size_t start = k == 0 ? 0 : segment.ends[k - 1] + 1;
      size_t end = segment.ends[k];
      if (query.matches(std::string_view(base + start, end - start)) &&
          !visit(s * kSegmentSlots + k)) {
        return;
      }
      from = end + 1;
    }
  }
}

bool SearchIndex::matches(const SearchQuery& query, size_t position) const {
  if (query.blank()) return true;
  const Segment& segment = segments_[position / kSegmentSlots];
  size_t k = position % kSegmentSlots;
  size_t start = k == 0 ? 0 : segment.ends[k - 1] + 1;
  return query.matches(segment.text().substr(start, segment.ends[k] - start));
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

void SearchIndex::add(const std::vector<ObjectSlot>& slots, size_t position) {
  size_t s = position / kSegmentSlots;
  if (s == segments_.size()) {
    segments_.emplace_back();
    segments_.back().ends.reserve(kSegmentSlots);
  }
  Segment& segment = segments_[s];
  const ObjectSlot& slot = slots[position];
  std::string& lowered = segment.writable();
  size_t start = lowered.size();
  appendLowered(lowered, slot.view(), slot.ascii());
  segment.noteTriples(start, lowered.size());
  segment.ends.push_back(lowered.size());
  lowered.push_back('\0');
  if (words_) words_->put(position, slot.view());
}

void SearchIndex::update(const std::vector<ObjectSlot>& slots, size_t position) {
  Segment& segment = segments_[position / kSegmentSlots];
  size_t k = position % kSegmentSlots;
  size_t start = k == 0 ? 0 : segment.ends[k - 1] + 1;
  size_t end = segment.ends[k];
  const ObjectSlot& slot = slots[position];
  std::string fresh;
  appendLowered(fresh, slot.view(), slot.ascii());
  segment.writable().replace(start, end - start, fresh);
  // Bits of the old text stay set: they only cost a scan that finds nothing.
  segment.noteTriples(start, start + fresh.size());
  for (size_t j = k; j < segment.ends.size(); ++j) {
    segment.ends[j] = segment.ends[j] - end + start + fresh.size();
  }
  if (words_) words_->put(position, slot.view());
}

void SearchIndex::remove(const std::vector<ObjectSlot>& slots, size_t position, TextArena& arena) {
  if (words_) words_->erase(position);
  rebuildFrom(slots, position, arena);
}

void SearchIndex::rebuildFrom(const std::vector<ObjectSlot>& slots, size_t position,
                              TextArena& arena) {
  segments_.resize(std::min(segments_.size(), position / kSegmentSlots));
  for (size_t first = segments_.size() * kSegmentSlots; first < slots.size();
       first += kSegmentSlots) {
    size_t last = std::min(first + kSegmentSlots, slots.size());
    // Each segment's text is made in one piece in the arena. Lower-casing
    // keeps the length of ASCII text; other text is lowered first to learn it.
    std::vector<std::string> others;
    size_t bytes = 0;
    for (size_t q = first; q < last; ++q) {
      const ObjectSlot& slot = slots[q];
      if (slot.ascii()) {
        bytes += slot.length + 1;
      } else {
        others.push_back(toLower(slot.view()));
        bytes += others.back().size() + 1;
      }
    }
    char* out = arena.allocate(bytes);
    Segment& segment = segments_.emplace_back();
    segment.ends.reserve(kSegmentSlots);
    if (out == nullptr) {
      for (size_t q = first; q < last; ++q) add(slots, q);
      continue;
    }
    size_t at = 0, other = 0;
    for (size_t q = first; q < last; ++q) {
      const ObjectSlot& slot = slots[q];
      if (slot.ascii()) {
        for (size_t i = 0; i < slot.length; ++i) {
          char c = slot.text[i];
          out[at + i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
        at += slot.length;
      } else {
        const std::string& lowered = others[other++];
        std::memcpy(out + at, lowered.data(), lowered.size());
        at += lowered.size();
      }
      segment.ends.push_back(at);
      out[at++] = '\0';
    }
    segment.loaded = out;
    segment.loadedSize = bytes;
    segment.noteTriples(0, bytes);
  }
}

void SearchIndex::clear() {
  segments_.clear();
  words_.reset();
}

}  // namespace sorrel
