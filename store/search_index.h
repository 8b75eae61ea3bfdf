// What a collection's search runs over: the objects' JSON texts themselves,
// read with their ASCII letters folded (folded_text.h), and a lower-cased copy
// of only those few texts whose lower-casing changes characters beyond ASCII;
// the filter of the triples they hold (trigram_filter.h), made while the
// process waits for calls or else on the first search, so that no start
// pays for it;
// and, once ranked search asked for it, the word index (word_index.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/search_text.h"
#include "store/trigram_filter.h"

namespace sorrel {

struct ObjectSlot;
class WordIndex;

class SearchIndex {
 public:
  SearchIndex();
  SearchIndex(SearchIndex&&) noexcept;
  SearchIndex& operator=(SearchIndex&&) noexcept;
  ~SearchIndex();

  // Calls `visit` with the position of every object of `slots` whose
  // lower-cased JSON text contains every term of the query, in collection
  // order, until it returns false. A blank query visits every object.
  void search(const SearchQuery& query, const std::vector<ObjectSlot>& slots,
              const std::function<bool(size_t)>& visit) const;

  // Whether the object at `position` matches the query as search() matches.
  bool matches(const SearchQuery& query, const std::vector<ObjectSlot>& slots,
               size_t position) const;

  // Makes up to `objects` more of what the first search would otherwise
  // make (a part of the filter), so that it can be made while the process
  // waits for calls. True once nothing is left to make.
  bool prepare(const std::vector<ObjectSlot>& slots, size_t objects);

  // The word index of `slots`: made on first use, then kept current.
  const WordIndex& words(const std::vector<ObjectSlot>& slots) const;

  // Notes the slot just appended at `position` (the last).
  void add(const std::vector<ObjectSlot>& slots, size_t position);
  // Notes that the slot at `position` holds a new text.
  void update(const std::vector<ObjectSlot>& slots, size_t position);
  // Notes that the slot at `position` was taken out of `slots`.
  void remove(const std::vector<ObjectSlot>& slots, size_t position);
  // Makes everything anew for `slots`.
  void rebuild(const std::vector<ObjectSlot>& slots);
  void clear();

 private:
  // The text search reads for the slot at `position`.
  std::string_view searched(const std::vector<ObjectSlot>& slots, size_t position,
                            bool& lowered) const;
  // Keeps the slot's lower-cased copy when it needs one; gives the text the
  // filter notes.
  std::string_view note(const std::vector<ObjectSlot>& slots, size_t position);
  TrigramFilter::TextAt textAt(const std::vector<ObjectSlot>& slots) const;

  mutable TrigramFilter filter_;
  // Searches made without the whole filter.
  mutable int searchesUnfiltered_ = 0;
  // The lower-cased texts of the objects whose lower-casing changes
  // characters beyond ASCII, by position.
  std::unordered_map<size_t, std::string> lowered_;
  mutable std::unique_ptr<WordIndex> words_;
};

}  // namespace sorrel
