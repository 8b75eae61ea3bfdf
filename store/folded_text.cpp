#include "store/folded_text.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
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

// Whether the term occurs in the text: sixteen positions at a time are
// checked for the term's first and last bytes together (a letter compared
// with its case bit set), and only positions holding both are compared in
// full.
bool found(std::string_view term, unsigned char firstCase, unsigned char lastCase, const char* base,
           size_t size) {
  size_t n = term.size();
  size_t i = 0;
#if defined(__SSE2__)
  if (i + n - 1 + 16 <= size) {
    const __m128i first = _mm_set1_epi8(term.front());
    const __m128i last = _mm_set1_epi8(term.back());
    const __m128i firstBit = _mm_set1_epi8(static_cast<char>(firstCase));
    const __m128i lastBit = _mm_set1_epi8(static_cast<char>(lastCase));
    auto holds = [&](size_t from) {
      __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + from));
      __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + from + n - 1));
      unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(starts, firstBit), first),
                                          _mm_cmpeq_epi8(_mm_or_si128(ends, lastBit), last))));
      for (; mask != 0; mask &= mask - 1) {
        if (restMatches(base + from + static_cast<size_t>(__builtin_ctz(mask)), term)) return true;
      }
      return false;
    };
    for (; i + n - 1 + 16 <= size; i += 16) {
      if (holds(i)) return true;
    }
    // The last positions in one more step, which overlaps the one before.
    return i + n <= size && holds(size - (n - 1) - 16);
  }
#endif
  const char first = term.front();
  for (; i + n <= size; ++i) {
    if (fold(base[i]) == first && restMatches(base + i, term)) return true;
  }
  return false;
}

#if defined(__x86_64__)
// As found(), thirty-two positions at a time, on processors that have the
// wider registers (most do; the program is built for those that may not).
__attribute__((target("avx2"))) bool foundWide(std::string_view term, unsigned char firstCase,
                                               unsigned char lastCase, const char* base,
                                               size_t size) {
  size_t n = term.size();
  if (n - 1 + 32 > size) return found(term, firstCase, lastCase, base, size);
  const __m256i first = _mm256_set1_epi8(term.front());
  const __m256i last = _mm256_set1_epi8(term.back());
  const __m256i firstBit = _mm256_set1_epi8(static_cast<char>(firstCase));
  const __m256i lastBit = _mm256_set1_epi8(static_cast<char>(lastCase));
  auto holds = [&](size_t from) __attribute__((target("avx2"))) {
    __m256i starts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + from));
    __m256i ends = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + from + n - 1));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(starts, firstBit), first),
                         _mm256_cmpeq_epi8(_mm256_or_si256(ends, lastBit), last))));
    for (; mask != 0; mask &= mask - 1) {
      if (restMatches(base + from + static_cast<size_t>(__builtin_ctz(mask)), term)) return true;
    }
    return false;
  };
  size_t i = 0;
  for (; i + n - 1 + 32 <= size; i += 32) {
    if (holds(i)) return true;
  }
  // The last positions in one more step, which overlaps the one before.
  return i + n <= size && holds(size - (n - 1) - 32);
}

bool wide() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}
#endif

}  // namespace

FoldedTerm::FoldedTerm(std::string_view term)
    : term_(term), firstCase_(caseBit(term.front())), lastCase_(caseBit(term.back())) {}

bool FoldedTerm::in(std::string_view text) const {
  if (term_.size() > text.size()) return false;
#if defined(__x86_64__)
  if (wide()) {
    return foundWide(term_, firstCase_, lastCase_, text.data(), text.size());
  }
#endif
  return found(term_, firstCase_, lastCase_, text.data(), text.size());
}

}  // namespace sorrel
