/*
 * Runs quoteText over a table of inputs and exact expected outputs, from empty text through
 * controls and broken UTF-8 to unprintable code points.
 */
#include "format/quote.h"

#include <gtest/gtest.h>

namespace sorrel {
namespace {

TEST(QuoteText, EscapesLikeTheGeneratedFilesNeed) {
  // Both members are std::string so that the input with an embedded NUL keeps its full seven
  // bytes; a plain C string would end at the NUL.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"local-agent", R"("local-agent")"},
      {"my \"team\" space", R"("my \"team\" space")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8c\xbf",
       "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8c\xbf\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},
      {"\xe2\x80\xa8\xef\xbb\xbf", R"("\u2028\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sorrel
