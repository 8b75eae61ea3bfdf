#include "store/folded_text.h"

#include <gtest/gtest.h>

#include <string>

namespace sorrel {
namespace {

std::string folded(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

TEST(FoldedTerm, FindsATermAtEveryPlaceOfTextsOfEveryLength) {
  // Texts shorter and longer than a few register widths, the term at every
  // place (the last ones come in a step that overlaps the one before) and
  // in either case; near misses differ in the first, a middle or the last byte.
  for (size_t termLength : {1, 2, 3, 7, 16, 17, 31, 33}) {
    std::string term;
    for (size_t i = 0; i < termLength; ++i) term += static_cast<char>('a' + i % 26);
    FoldedTerm wanted(term);
    for (size_t length = 0; length <= 100; ++length) {
      std::string text(length, '-');
      EXPECT_FALSE(wanted.in(text)) << termLength << " " << length;
      for (size_t at = 0; at + termLength <= length; ++at) {
        std::string placed = text;
        for (size_t i = 0; i < termLength; ++i) {
          placed[at + i] = static_cast<char>((i % 2 ? 'A' : 'a') + (term[i] - 'a'));
        }
        ASSERT_TRUE(wanted.in(placed)) << termLength << " " << length << " " << at;
        for (size_t wrong : {size_t{0}, termLength / 2, termLength - 1}) {
          std::string near = placed;
          near[at + wrong] = '#';
          ASSERT_EQ(wanted.in(near), folded(near).find(term) != std::string::npos)
              << termLength << " " << length << " " << at << " " << wrong;
        }
      }
    }
  }
  // Bytes beyond ASCII are compared as they are.
  EXPECT_TRUE(FoldedTerm("straße").in("{\"title\":\"STRAße works\"}"));
  EXPECT_FALSE(FoldedTerm("é").in("{\"title\":\"É\"}"));
}

}  // namespace
}  // namespace sorrel
