/*
 * Checks the one-pass scan by itself, then together with the parser that relies on it. Tables of
 * small texts pin where a first value ends, how values are counted, and what is reported for
 * depth, UTF-8 and negative zeros. The last test hands a scan to the parser and compares the
 * result with parsing the cut text directly.
 */
#include "format/json_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "format/json_text.h"

namespace sorrel {
namespace {

// The result is a view into the argument, so it must not outlive that text.
std::string_view firstValue(std::string_view text) {
  return text.substr(0, scanJSON(text, JSONExtent::kFirstValue).end);
}

TEST(JSONScan, FirstValueEndsWhereTheValueEnds) {
  struct Case {
    const char* text;
    const char* first;
  } cases[] = {
      {R"({"name":"x"} trailing text)", R"({"name":"x"})"},
      {R"( {"a":"}{"} {"b":1})", R"( {"a":"}{"})"},
      {R"({"a":"\"}"}x)", R"({"a":"\"}"})"},
      {R"([1,[2]] 3)", R"([1,[2]])"},
      {R"("text" more)", R"("text")"},
      {"null{}", "null"},
      {"12 13", "12"},
      {"  ", "  "},
      {"", ""},
      {R"({"open":)", R"({"open":)"},
      // No value begins at a delimiter: the part is empty, and the parser
      // reports the end of input.
      {" ]", " "},
      {":1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(firstValue(c.text), c.first) << c.text;
}

TEST(JSONScan, CountsValuesInOnePass) {
  struct Case {
    const char* text;
    size_t count;
  } cases[] = {
      {"", 0},
      {"1", 1},
      {"[]", 1},
      {"[{},{},{}]", 4},
      {R"({"a":1,"b":"x","c":[true,null,-1.5e3]})", 7},
      {R"({"a" : {"b" :"c"}})", 3},
      {R"(["a:", "\":", "\\"])", 4},
      {R"({"name":"runtime_status","arguments":{}})", 3},
      {"[1 2 3]", 4},
      {R"(["open)", 2},
  };
  // Each text holds at most one top-level value, so both extents must give the same count.
  for (const Case& c : cases) {
    EXPECT_EQ(scanJSON(c.text, JSONExtent::kWhole).values, c.count) << c.text;
    EXPECT_EQ(scanJSON(c.text, JSONExtent::kFirstValue).values, c.count) << c.text;
  }
  // Only the first value counts when only it is scanned.
  EXPECT_EQ(scanJSON(R"("member" : [1,2])", JSONExtent::kFirstValue).values, 1u);
  EXPECT_EQ(scanJSON(R"({} [1,2,3])", JSONExtent::kFirstValue).values, 1u);
  EXPECT_EQ(scanJSON(R"({} [1,2,3])", JSONExtent::kWhole).values, 5u);
  // Counting stops once past the limit.
  std::string many = "[" + std::string(3'000'000, '1') + "]";
  // Commas at the even positions leave 1,500,000 one-digit numbers; with the list itself that is
  // 1,500,001 values. The comma before the closing bracket does not matter, since the scan checks
  // no grammar.
  for (size_t i = 2; i < many.size() - 1; i += 2) many[i] = ',';
  // The count that passes the limit is kept, so a stop shows as limit plus one.
  EXPECT_EQ(scanJSON(many, JSONExtent::kFirstValue, 1'000'000).values, 1'000'001u);
  EXPECT_EQ(scanJSON(many, JSONExtent::kFirstValue, 10'000'000).values, 1'500'001u);
}

TEST(JSONScan, DepthUTF8AndNegativeZeros) {
  struct Case {
    const char* text;
    JSONExtent extent;
    int depth;
    bool validUTF8;
    // Positions count number tokens only: in the list with -0.0 and a quoted -0, the tokens are 1,
    // -0, 0, -0.0 and -0, so the exact ones are 1 and 4.
    std::vector<size_t> negativeZeros;
  } cases[] = {
      {"1", JSONExtent::kWhole, 0, true, {}},
      {R"({"a":[{"b":[]}]})", JSONExtent::kWhole, 4, true, {}},
      {R"(["[[[", "\"[[["])", JSONExtent::kWhole, 1, true, {}},
      {"[] [[[]]]", JSONExtent::kWhole, 3, true, {}},
      {"[] [[[]]]", JSONExtent::kFirstValue, 1, true, {}},
      {"[1,-0,0,-0.0,\"-0\",-0]", JSONExtent::kWhole, 1, true, {1, 4}},
      {"-0", JSONExtent::kWhole, 0, true, {0}},
      {"[\"caf\xC3\xA9\"]", JSONExtent::kWhole, 1, true, {}},
      {"[\"\xFF\"]", JSONExtent::kWhole, 1, false, {}},
      // An escaped byte is still decoded, and an invalid one found.
      {"[\"\\\xC3\xA9\"]", JSONExtent::kWhole, 1, true, {}},
      {"[\"\\\xFF\"]", JSONExtent::kWhole, 1, false, {}},
      {"[1] \xFF", JSONExtent::kFirstValue, 1, true, {}},
      {"[1] \xFF", JSONExtent::kWhole, 1, false, {}},
  };
  for (const Case& c : cases) {
    JSONScan scan = scanJSON(c.text, c.extent);
    EXPECT_EQ(scan.depth, c.depth) << c.text;
    EXPECT_EQ(scan.validUTF8, c.validUTF8) << c.text;
    EXPECT_EQ(scan.negativeZeros, c.negativeZeros) << c.text;
  }
}

TEST(JSONScan, ParsingAScannedPartReadsItAsParseJSONDoes) {
  const char* texts[] = {
      R"({"name":"x","arguments":{"n":-0,"m":[1,-0]}} trailing)",
      "[\"\xFF\",-0] [",
      "  ",
      "{\"a\":",
      "\"text\" more",
  };
  for (const char* text : texts) {
    JSONScan scan = scanJSON(text, JSONExtent::kFirstValue);
    auto scanned = parseScannedJSON(text, scan);
    // parseJSON makes its own scan of the cut text, so agreement shows the first scan holds for
    // the part it covers.
    auto direct = parseJSON(std::string_view(text).substr(0, scan.end));
    ASSERT_EQ(scanned.ok(), direct.ok()) << text;
    if (scanned.ok()) {
      // Comparing written text also catches a lost sign, as negative zero is written -0.
      EXPECT_EQ(toJSON(*scanned), toJSON(*direct)) << text;
    } else {
      EXPECT_EQ(scanned.message(), direct.message()) << text;
    }
  }
  auto zero = parseScannedJSON("[-0] x", scanJSON("[-0] x", JSONExtent::kFirstValue));
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(std::signbit((*zero)[0].get<double>()));
  // One level past the limit, so the depth from the scan alone refuses it; the trailing 1 lies
  // outside the scanned part.
  std::string deep = std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']');
  EXPECT_EQ(parseScannedJSON(deep + " 1", scanJSON(deep + " 1", JSONExtent::kFirstValue)).message(),
            "exceeded max depth");
}

}  // namespace
}  // namespace sorrel
