#include "store/folded_text.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sorrel {

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

unsigned char caseBit(char c) { return c >= 'a' && c <= 'z' ? 0x20 : 0; }

// Whether the term's bytes after the first match the text's at `at` + 1 on.
bool restMatches(const char* at, std::string_view term) {
  for (size_t j = 1; j < term.size(); ++j) {
    if (fold(at[j]) != term[j]) return false;
  }
  return true;
}

}  // namespace

FoldedTerm::FoldedTerm(std::string_view term)
    : term_(term), firstCase_(caseBit(term.front())), lastCase_(caseBit(term.back())) {}

bool FoldedTerm::in(std::string_view text) const {
  size_t n = term_.size();
  size_t size = text.size();
  if (n > size) return false;
  const char* base = text.data();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen positions at a time are checked for the term's first and last
  // bytes together (a letter compared with its case bit set), and only
  // positions holding both are compared in full.
  if (n >= 2) {
    const __m128i first = _mm_set1_epi8(term_.front());
    const __m128i last = _mm_set1_epi8(term_.back());
    const __m128i firstCase = _mm_set1_epi8(static_cast<char>(firstCase_));
    const __m128i lastCase = _mm_set1_epi8(static_cast<char>(lastCase_));
    for (; i + n - 1 + 16 <= size; i += 16) {
      __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
      __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + n - 1));
      unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(starts, firstCase), first),
                                          _mm_cmpeq_epi8(_mm_or_si128(ends, lastCase), last))));
      while (mask != 0) {
        size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
        if (restMatches(base + at, term_)) return true;
        mask &= mask - 1;
      }
    }
  }
#endif
  const char first = term_.front();
  for (; i + n <= size; ++i) {
    if (fold(base[i]) == first && restMatches(base + i, term_)) return true;
  }
  return false;
}

}  // namespace sorrel
