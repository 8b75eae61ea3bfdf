/*
 * Pins the exact text the writer gives and how the reader treats numbers, errors, bad bytes,
 * nesting and negative zero. Writer tests compare whole strings, so a changed escape or number
 * form fails them. Several reader tests write the parsed value back, which makes the two halves
 * check each other.
 */
#include "format/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sorrel {
namespace {

TEST(JSONWriter, CompactTextFollowsTheRules) {
  struct Case {
    Value value;
    const char* want;
  } cases[] = {
      {Value("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
      {Value("q\"\\\n\t\x01"), R"("q\"\\\n\t\u0001")"},
      {Value("bad\xff"), "\"bad\xEF\xBF\xBD\""},
      {Value(7.0), "7"},
      {Value(2.5), "2.5"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(1e-6), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(-1.5e-9), "-1.5e-9"},
      {Value(int64_t{9007199254740993}), "9007199254740993"},
      {Value::array(), "[]"},
      {Value::object(), "{}"},
      {Value({{"b", 1.0}, {"a", nullptr}, {"B", true}}), R"({"B":true,"a":null,"b":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(toJSON(c.value), c.want) << c.value.dump();
}

TEST(JSONWriter, IndentsByTwoBlanks) {
  Value v = *parseJSON(R"({"a":[1,{"b":{}}],"c":[]})");
  EXPECT_EQ(toIndentedJSON(v),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": {}\n    }\n  ],\n  \"c\": []\n}");
  EXPECT_EQ(toIndentedJSON(nullptr), "null");
}

TEST(JSONReader, ReadsNumbersAsDoubles) {
  Value v = *parseJSON(R"({"n":7,"big":18446744073709551615,"neg":-3})");
  EXPECT_TRUE(v["n"].is_number_float());
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_TRUE(v["neg"].is_number_float());
  // The largest unsigned 64-bit integer rounds to 2^64 as a double; its shortest digits,
  // 18446744073709552, are padded with three zeros.
  EXPECT_EQ(toJSON(v), R"({"big":18446744073709552000,"n":7,"neg":-3})");
}

TEST(JSONReader, RefusesBadTextWithAMessage) {
  // The last text holds a raw control byte inside a string, which JSON forbids.
  for (const char* bad : {"", "{", "{} x", "[1,]", "nul", "\"\x01\""}) {
    auto r = parseJSON(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_FALSE(r.message().empty());
    // A leading bracket would mean the library's error code was left in the message.
    EXPECT_NE(r.message()[0], '[') << r.message();
  }
}

TEST(JSONReader, ReplacesInvalidUTF8AndBoundsNesting) {
  // The hex escape ends before z, which is no hex digit, so the bad byte is exactly 0xff.
  auto r = parseJSON("\"a\xffz\"");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->get<std::string>(), "a\xEF\xBF\xBDz");
  std::string deep(kMaxJSONDepth + 1, '[');
  EXPECT_FALSE(parseJSON(deep).ok());
  std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parseJSON(fine).ok());
}

TEST(JSONText, RoundTripsWhatItWrites) {
  const char* texts[] = {R"({"a":[1,2.5,"x\u003c"],"b":{"c":null,"d":false}})", R"("\u0026")",
                         "[1e+21,1e-7,0.1]"};
  for (const char* text : texts) {
    auto v = parseJSON(text);
    ASSERT_TRUE(v.ok());
    // Holds only for texts already in the writer's form: keys in order, shortest numbers, < as an
    // escape.
    EXPECT_EQ(toJSON(*v), text);
  }
}

TEST(JSONReader, KeepsTheSignOfNegativeZero) {
  // Texts that look like -0 and keys out of order must not shift which value
  // gets the sign back.
  for (auto [text, written] : std::vector<std::pair<const char*, const char*>>{
           {"-0", "-0"},
           {"[-0,0,-0.0]", "[-0,0,-0]"},
           {R"({"z":-0,"a":"-0","m":[7,-0]})", R"({"a":"-0","m":[7,-0],"z":-0})"},
           {R"(["\"-0",-0])", R"(["\"-0",-0])"},
           {"[-10,-0]", "[-10,-0]"}}) {
    auto parsed = parseJSON(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(toJSON(*parsed), written) << text;
    // A second round must change nothing, sign included.
    EXPECT_EQ(toJSON(*parseJSON(toJSON(*parsed))), written) << text;
  }
  // An ordinary zero must not gain a sign.
  EXPECT_FALSE(std::signbit(parseJSON("[0]")->at(0).get<double>()));
}

}  // namespace
}  // namespace sorrel
