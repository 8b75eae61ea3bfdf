#include "store/trigram_filter.h"

#include <algorithm>

namespace sorrel {

namespace {

constexpr size_t kSegmentSlots = 1024;
// A segment's filter: 2^17 bits (16 KiB for about 350 KiB of text).
constexpr int kSegmentBitsLog2 = 17;
constexpr size_t kSegmentWords = (size_t{1} << kSegmentBitsLog2) / 64;
// An object's signature: a bit for each of its rare triples, hashed onto
// kRareBits, and one for each of its frequent triples, hashed onto fewer bits
// of their own, so that the many frequent triples an object holds do not fill
// the bits a rare triple is looked for in.
constexpr size_t kRareBits = 256;
constexpr size_t kFrequentBits = 64;
constexpr size_t kSignatureBits = kRareBits + kFrequentBits;
// Objects looked at to sort the triples, and the shares of them a triple must
// be in to count as frequent (an eighth) or common (a half).
constexpr size_t kSample = 1024;
constexpr size_t kSampleAtLeast = 256;
constexpr size_t kFrequentShare = 8;
constexpr size_t kCommonShare = 2;
constexpr size_t kNoSlice = SIZE_MAX;

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;

// Each byte with ASCII letters lower-cased, looked up rather than tested:
// making the filter reads every byte of every text.
struct FoldTable {
  uint8_t of[256];
  constexpr FoldTable() : of() {
    for (int b = 0; b < 256; ++b) of[b] = static_cast<uint8_t>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  }
};
constexpr FoldTable kFold;

uint32_t fold(char c) { return kFold.of[static_cast<unsigned char>(c)]; }

// Calls `f` with the hash of every triple of `text`, its ASCII letters
// folded. Different bits of the hash serve each filter: every one of them
// depends on all three bytes.
template <typename F>
void forEachTriple(std::string_view text, const F& f) {
  if (text.size() < 3) return;
  uint32_t triple = fold(text[0]) << 8 | fold(text[1]);
  for (size_t i = 2; i < text.size(); ++i) {
    triple = (triple << 8 | fold(text[i])) & 0xFFFFFF;
    f(uint64_t{triple} * kMul);
  }
}

size_t kindBit(uint64_t hash) { return hash >> 48; }
size_t segmentBit(uint64_t hash) { return (hash >> 40) & ((size_t{1} << kSegmentBitsLog2) - 1); }
size_t rareBit(uint64_t hash) { return ((hash >> 24) & 0xFFFF) * kRareBits >> 16; }
size_t frequentBit(uint64_t hash) {
  return kRareBits + (((hash >> 24) & 0xFFFF) * kFrequentBits >> 16);
}

size_t wordsFor(size_t bits) { return (bits + 63) / 64; }

}  // namespace

size_t TrigramFilter::sliceOf(uint64_t hash) const {
  if (kinds_.empty()) return rareBit(hash);
  switch (kinds_[kindBit(hash)]) {
    case Kind::rare:
      return rareBit(hash);
    case Kind::frequent:
      return frequentBit(hash);
    case Kind::common:
      break;
  }
  return kNoSlice;
}

void TrigramFilter::clear() {
  built_ = started_ = false;
  builtUpTo_ = 0;
  kinds_.clear();
  segments_.clear();
  slices_.clear();
}

void TrigramFilter::build(size_t size, const TextAt& textAt) {
  clear();
  buildSome(size, textAt, size);
}

void TrigramFilter::start(size_t size, const TextAt& textAt) {
  clear();
  started_ = true;
  // The triples' kinds, by the top bits of their hashes, from the share of the
  // sampled objects they are in (each object counted once). Too few objects
  // to tell: every triple counts as rare.
  size_t sampled = std::min(size, kSample);
  if (sampled >= kSampleAtLeast) {
    kinds_.assign(size_t{1} << 16, Kind::rare);
    static_assert(kSample < UINT16_MAX);
    std::vector<uint16_t> count(size_t{1} << 16), last(size_t{1} << 16, UINT16_MAX);
    for (size_t k = 0; k < sampled; ++k) {
      auto object = static_cast<uint16_t>(k);
      forEachTriple(textAt(k * size / sampled), [&](uint64_t hash) {
        size_t bit = kindBit(hash);
        if (last[bit] == object) return;
        last[bit] = object;
        ++count[bit];
      });
    }
    for (size_t bit = 0; bit < count.size(); ++bit) {
      if (count[bit] * kCommonShare > sampled) {
        kinds_[bit] = Kind::common;
      } else if (count[bit] * kFrequentShare > sampled) {
        kinds_[bit] = Kind::frequent;
      }
    }
  }
  // With room for an eighth more objects, so that the first additions move
  // nothing (room not yet used is not backed by memory).
  size_t room = size + size / 8 + 64;
  segments_.reserve((room + kSegmentSlots - 1) / kSegmentSlots * kSegmentWords);
  slices_.resize(kSignatureBits);
  for (std::vector<uint64_t>& slice : slices_) slice.reserve(wordsFor(room));
}

bool TrigramFilter::buildSome(size_t size, const TextAt& textAt, size_t objects) {
  if (built_) return true;
  if (!started_) {
    // Sorting the triples is a part of its own: it reads as many texts as
    // the parts that follow.
    start(size, textAt);
    if (objects < size) return false;
  }
  size_t end = size - builtUpTo_ <= objects ? size : builtUpTo_ + std::max<size_t>(objects, 1);
  // Room for the objects of this part: the memory is zeroed, a page at a
  // time, by the part that first needs it.
  size_t segmentWords = (end + kSegmentSlots - 1) / kSegmentSlots * kSegmentWords;
  if (segments_.size() < segmentWords) segments_.resize(segmentWords);
  for (std::vector<uint64_t>& slice : slices_) {
    if (slice.size() < wordsFor(end)) slice.resize(wordsFor(end));
  }
  // Up to sixty-four objects at a time (those of one word), their signatures
  // gathered in one word per bit, then laid over the slices' words.
  uint64_t gathered[kSignatureBits];
  while (builtUpTo_ < end) {
    size_t first = builtUpTo_;
    size_t last = std::min(end, (first / 64 + 1) * 64);
    std::fill(std::begin(gathered), std::end(gathered), 0);
    for (size_t position = first; position < last; ++position) {
      uint64_t* segment = &segments_[position / kSegmentSlots * kSegmentWords];
      uint64_t objectBit = uint64_t{1} << (position % 64);
      forEachTriple(textAt(position), [&](uint64_t hash) {
        size_t bit = segmentBit(hash);
        segment[bit / 64] |= uint64_t{1} << (bit % 64);
        size_t slice = sliceOf(hash);
        if (slice != kNoSlice) gathered[slice] |= objectBit;
      });
    }
    uint64_t ours = (last - first == 64 ? ~uint64_t{0} : (uint64_t{1} << (last - first)) - 1)
                    << (first % 64);
    for (size_t b = 0; b < kSignatureBits; ++b) {
      uint64_t& word = slices_[b][first / 64];
      word = (word & ~ours) | gathered[b];
    }
    builtUpTo_ = last;
  }
  built_ = builtUpTo_ == size;
  return built_;
}

void TrigramFilter::noteSegment(size_t segment, std::string_view text) {
  uint64_t* bits = &segments_[segment * kSegmentWords];
  forEachTriple(text, [&](uint64_t hash) {
    size_t bit = segmentBit(hash);
    bits[bit / 64] |= uint64_t{1} << (bit % 64);
  });
}

void TrigramFilter::setSignature(size_t position, std::string_view text) {
  uint64_t objectBit = uint64_t{1} << (position % 64);
  size_t word = position / 64;
  for (std::vector<uint64_t>& slice : slices_) slice[word] &= ~objectBit;
  forEachTriple(text, [&](uint64_t hash) {
    size_t slice = sliceOf(hash);
    if (slice != kNoSlice) slices_[slice][word] |= objectBit;
  });
}

void TrigramFilter::add(size_t position, std::string_view text) {
  // Made in part: the new object, the last, is noted when the making reaches it.
  if (!built_) return;
  size_t segment = position / kSegmentSlots;
  if (segments_.size() < (segment + 1) * kSegmentWords) {
    segments_.resize((segment + 1) * kSegmentWords);
  }
  if (slices_.front().size() <= position / 64) {
    for (std::vector<uint64_t>& slice : slices_) slice.resize(position / 64 + 1);
  }
  noteSegment(segment, text);
  setSignature(position, text);
}

void TrigramFilter::update(size_t position, std::string_view text) {
  if (!built_ && (!started_ || position >= builtUpTo_)) return;
  // Bits of the old text stay in the segment: they only cost a read that
  // finds nothing.
  noteSegment(position / kSegmentSlots, text);
  setSignature(position, text);
}

void TrigramFilter::remove(size_t position, size_t size, const TextAt& textAt) {
  if (!built_ && (!started_ || position >= builtUpTo_)) return;
  // Every signature from `position` on moves down by one bit.
  size_t first = position / 64;
  uint64_t below = (uint64_t{1} << (position % 64)) - 1;
  for (std::vector<uint64_t>& slice : slices_) {
    for (size_t w = first; w < slice.size(); ++w) {
      uint64_t carried = w + 1 < slice.size() ? slice[w + 1] << 63 : 0;
      uint64_t moved = slice[w] >> 1 | carried;
      slice[w] = w == first ? (slice[w] & below) | (moved & ~below) : moved;
    }
  }
  // Made in part: the object that moved into the last place noted held
  // none of its bits, and is noted again when the making goes on.
  size_t noted = built_ ? size : --builtUpTo_;
  // Each later segment gained the object that moved into its last place.
  for (size_t segment = position / kSegmentSlots; (segment + 1) * kSegmentSlots <= noted;
       ++segment) {
    noteSegment(segment, textAt((segment + 1) * kSegmentSlots - 1));
  }
}

void TrigramFilter::candidates(const std::vector<std::string_view>& terms, size_t size,
                               const std::function<bool(size_t, uint64_t)>& visit) const {
  // Made in part (or not at all): the objects not yet noted may all match.
  size_t filtered = built_ ? size : started_ ? std::min(builtUpTo_, size) : 0;
  std::vector<size_t> segmentBits;
  std::vector<const uint64_t*> slices;
  if (filtered > 0) {
    for (std::string_view term : terms) {
      forEachTriple(term, [&](uint64_t hash) {
        segmentBits.push_back(segmentBit(hash));
        size_t slice = sliceOf(hash);
        if (slice != kNoSlice) slices.push_back(slices_[slice].data());
      });
    }
  }
  std::sort(slices.begin(), slices.end());
  slices.erase(std::unique(slices.begin(), slices.end()), slices.end());
  for (size_t segment = 0; segment * kSegmentSlots < filtered; ++segment) {
    const uint64_t* bits = &segments_[segment * kSegmentWords];
    bool possible = std::all_of(segmentBits.begin(), segmentBits.end(),
                                [&](size_t bit) { return (bits[bit / 64] >> (bit % 64)) & 1; });
    if (!possible) continue;
    size_t end = std::min(filtered, (segment + 1) * kSegmentSlots);
    for (size_t word = segment * kSegmentSlots / 64; word * 64 < end; ++word) {
      uint64_t mask = ~uint64_t{0};
      for (const uint64_t* slice : slices) mask &= slice[word];
      if (end - word * 64 < 64) mask &= (uint64_t{1} << (end - word * 64)) - 1;
      if (mask != 0 && !visit(word * 64, mask)) return;
    }
  }
  for (size_t word = filtered / 64; word * 64 < size; ++word) {
    uint64_t mask = ~uint64_t{0};
    if (word == filtered / 64) mask <<= filtered % 64;
    if (size - word * 64 < 64) mask &= (uint64_t{1} << (size - word * 64)) - 1;
    if (mask != 0 && !visit(word * 64, mask)) return;
  }
}

}  // namespace sorrel
