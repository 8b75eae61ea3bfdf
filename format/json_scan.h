// One pass over JSON text before it is parsed: where its first value ends,
// how deep it nests, how many values it holds, whether it is valid UTF-8 and
// which of its numbers are a negative zero. The parser needs all of these,
// and a request body or line is read once for them, not once for each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sorrel {

// How much of the text a scan covers.
enum class JSONExtent {
  // All of it, as a parser that refuses text after the value reads it.
  kWhole,
  // Its first value (with the white space before it): what follows is not read.
  kFirstValue,
};

struct JSONScan {
  // The end of the part scanned: the whole text, or the end of its first
  // value. When the first value does not end, the whole text, so that the
  // parser reports what is wrong.
  size_t end = 0;
  // The deepest nesting of lists and objects (a flat object is 1).
  int depth = 0;
  // Objects, lists, strings other than member names, numbers and literals,
  // each counted once. Counting (and scanning) stops once the count passes
  // the limit given; for text that is not JSON the count is a rough one.
  size_t values = 0;
  bool validUTF8 = true;
  // The positions, counted among the number tokens in text order, of the
  // tokens that are exactly -0 (the parser reads them as an unsigned zero).
  std::vector<size_t> negativeZeros;
};

// Scans `text` once. Strings are skipped with their escapes, so brackets and
// digits inside them count for nothing; bytes that are not valid UTF-8 never
// change where a string, a list or a value ends.
JSONScan scanJSON(std::string_view text, JSONExtent extent, size_t countAbove = SIZE_MAX);

}  // namespace sorrel
