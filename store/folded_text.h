// Finding a lower-cased search term in a text without making a lower-cased
// copy of the text. Lower-casing (toLower) maps ASCII letters byte for byte;
// a text whose characters beyond ASCII all stay as they are when lower-cased
// reads, lower-cased, as the text with its ASCII letters folded, so a term is
// found in it by comparing folded bytes. Only the other texts need a copy.
#pragma once

#include <cstddef>
#include <string_view>

namespace sorrel {

// A lower-cased term (not empty), ready to be looked for in texts whose ASCII
// letters are to be folded.
class FoldedTerm {
 public:
  explicit FoldedTerm(std::string_view term);
  std::string_view term() const { return term_; }
  // Whether the term occurs in `text` with its ASCII letters lower-cased.
  bool in(std::string_view text) const;

 private:
  std::string_view term_;
  // OR-ed into a byte before it is compared with the term's first or last
  // byte: 0x20 for a letter (which folds both cases onto it), else 0.
  unsigned char firstCase_ = 0;
  unsigned char lastCase_ = 0;
};

}  // namespace sorrel
