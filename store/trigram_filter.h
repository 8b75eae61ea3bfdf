// Which objects of a collection may hold a search's terms, judged by the runs
// of three bytes (triples) of their lower-cased texts, so that a search that
// finds little reads few texts. Two filters, both hashed (a set bit may stand
// for other triples too, so an object let through may still not match; one
// held back never does):
// - per segment of 1,024 objects, a bit for each triple any of them holds;
// - per object, a signature of 320 bits, one for each triple it holds, kept
//   bit-sliced: for each bit, one bitmap over all objects, so a query's few
//   bits are checked for 64 objects at a time by AND-ing a few words.
// Triples that most objects hold (JSON punctuation around the common keys)
// would only fill the signatures; they are found in a sample of the objects
// when the filter is made and are left out of every signature and query
// alike. Triples that many objects hold (an eighth or more) get 64 bits of
// the signature to themselves, so that the rare ones, which single objects
// out, are hashed onto 256 bits only they fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace sorrel {

class TrigramFilter {
 public:
  // The lower-cased text of the object at a position, or its text to be read
  // with ASCII letters folded (the filter folds them).
  using TextAt = std::function<std::string_view(size_t)>;

  bool built() const { return built_; }
  // Makes the filter for `size` objects.
  void build(size_t size, const TextAt& textAt);
  // Makes the filter a part at a time: notes up to `objects` more of the
  // `size` objects (at least one), in order, the first part sorting the
  // triples of a sample instead. True once the filter is whole.
  // Changes made between the parts are kept as changes to a whole one are.
  bool buildSome(size_t size, const TextAt& textAt, size_t objects);
  void clear();

  // The object appended at `position` (the last) holds `text`.
  void add(size_t position, std::string_view text);
  // The object at `position` now holds `text`.
  void update(size_t position, std::string_view text);
  // The object at `position` is gone; those after it moved down by one.
  void remove(size_t position, size_t size, const TextAt& textAt);

  // Calls `visit` with the positions, in order, whose objects may hold every
  // one of `terms` (lower-cased), until it returns false (every object the
  // filter does not yet cover may): up to 64 at a time,
  // as bit i of `mask` for position `first` + i, so that the caller can fetch
  // their texts from memory together.
  void candidates(const std::vector<std::string_view>& terms, size_t size,
                  const std::function<bool(size_t first, uint64_t mask)>& visit) const;

 private:
  void start(size_t size, const TextAt& textAt);
  void noteSegment(size_t segment, std::string_view text);
  void setSignature(size_t position, std::string_view text);
  // The signature bit of a triple by its hash, or none (SIZE_MAX) when common.
  size_t sliceOf(uint64_t hash) const;

  enum class Kind : uint8_t { rare, frequent, common };

  bool built_ = false;
  // Made in part: the common triples found and the objects before
  // `builtUpTo_` noted; those from it on hold no bits yet.
  bool started_ = false;
  size_t builtUpTo_ = 0;
  // The kind of the triples whose hash has its top 16 bits i; empty when the
  // objects were too few to tell, all then rare.
  std::vector<Kind> kinds_;
  // Segment s's bits at [s * kSegmentWords, (s + 1) * kSegmentWords).
  std::vector<uint64_t> segments_;
  // The bitmap of signature bit b: slices_[b], bit p for the object at p.
  std::vector<std::vector<uint64_t>> slices_;
};

}  // namespace sorrel
