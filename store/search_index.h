// What a collection's search runs over: the lower-cased texts of its objects,
// kept contiguous in segments of a fixed number of objects, each with a
// filter of the runs of three bytes it holds; and, once ranked search asked
// for it, the word index (word_index.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format/search_text.h"

namespace sorrel {

struct ObjectSlot;
class TextArena;
class WordIndex;

class SearchIndex {
 public:
  SearchIndex();
  SearchIndex(SearchIndex&&) noexcept;
  SearchIndex& operator=(SearchIndex&&) noexcept;
  ~SearchIndex();

  // Calls `visit` with the position of every object whose lower-cased JSON text
  // contains every term of the query, in collection order, until it returns
  // false. A blank query visits every object; `size` is how many there are.
  void search(const SearchQuery& query, size_t size,
              const std::function<bool(size_t)>& visit) const;

  // Whether the object at `position` matches the query as search() matches.
  bool matches(const SearchQuery& query, size_t position) const;

  // The word index of `slots`: made on first use, then kept current.
  const WordIndex& words(const std::vector<ObjectSlot>& slots) const;

  // Notes the slot just appended at `position` (the last).
  void add(const std::vector<ObjectSlot>& slots, size_t position);
  // Notes that the slot at `position` holds a new text.
  void update(const std::vector<ObjectSlot>& slots, size_t position);
  // Notes that the slot at `position` was taken out of `slots`.
  void remove(const std::vector<ObjectSlot>& slots, size_t position, TextArena& arena);
  // Makes the segments from `position` on anew (the segments made at load
  // live in `arena`).
  void rebuildFrom(const std::vector<ObjectSlot>& slots, size_t position, TextArena& arena);
  void clear();

 private:
  struct Segment;
  std::vector<Segment> segments_;
  mutable std::unique_ptr<WordIndex> words_;
};

}  // namespace sorrel
