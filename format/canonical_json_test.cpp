/*
 * Holds the canonical scanner to the writer's own output: texts are read with parseJSON and
 * written with toJSON, and the scan has to accept exactly what comes out. Hand-written spellings
 * that differ from the writer's must be refused. The remaining cases check what a successful scan
 * records (depth, ASCII, spans of noted keys) and how plainTextItems splits one value. Spans are
 * offsets into the scanned text, so a test that cuts them out keeps that text in a named string.
 */
#include "format/canonical_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/json_text.h"

namespace sorrel {
namespace {

bool canonical(std::string_view text, int maxDepth = kMaxStoredDepth) {
  CanonicalScan scan;
  return scanCanonicalObject(text, maxDepth, &scan);
}

TEST(CanonicalJSON, WhatTheWriterWritesIsCanonical) {
  const char* values[] = {
      R"({})",
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      R"({"n":[-0,0.5,1e+21,1e-7,123456789012,-3.25,5e-324]})",
      R"({"s":"a\"b\\c\n\r\t\b\f\u0001\u001f\u003c\u003e\u0026\u007f é 😀"})",
      R"({"":0,"a":0,"a\u003c":0,"ab":0,"é":0})",
      R"({"deep":[[[[{"x":[]}]]]]})",
      R"({"a\u003c":0,"a=":1})",
  };
  for (const char* text : values) {
    auto parsed = parseJSON(text);
    ASSERT_TRUE(parsed.ok()) << text;
    std::string written = toJSON(*parsed);
    EXPECT_TRUE(canonical(written)) << written;
  }
}

// A byte the writer never leaves bare, or one that needs a closer look, at
// every place of a long string: the scan tells as the writer would, wherever
// the byte falls among the bytes it passes over many at a time.
TEST(CanonicalJSON, EveryByteOfALongStringIsChecked) {
  std::vector<std::string> cases = {"\\u0041", "\\n", "é", "😀", "\\\""};
  // Every byte on its own, so that no byte is taken for a neighbour.
  for (int b = 0; b < 256; ++b) cases.emplace_back(1, static_cast<char>(b));
  for (const std::string& inserted : cases) {
    // Forty filler bytes put the inserted one in the first or second sixteen-byte step, or in the
    // tail that is checked byte by byte.
    for (size_t at = 0; at <= 40; ++at) {
      // An inserted backslash joins the 'b' after it into a valid \b; at place 40 it escapes the
      // closing quote instead, and the string never ends.
      std::string value = std::string(at, 'a') + inserted + std::string(40 - at, 'b');
      std::string text = "{\"s\":\"" + value + "\"}";
      auto parsed = parseJSON(text);
      bool writers = parsed.ok() && toJSON(*parsed) == text;
      EXPECT_EQ(canonical(text), writers) << text;
    }
  }
}

TEST(CanonicalJSON, OtherSpellingsOfTheSameValueAreNot) {
  // 01 and 1.0 both pass the digit checks and read as 1, then fail because the writer spells that
  // value 1. Equal keys fail because the order is strict.
  const char* texts[] = {
      R"( {})",
      R"({} )",
      R"({"a": 1})",
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",
      R"({"a":1.0})",
      R"({"a":1E5})",
      R"({"a":100000e0})",
      R"({"a":01})",
      R"({"a":-0.0})",
      R"({"a":1e999})",
      R"({"a":"\/"})",
      R"({"a":"\u0041"})",
      R"({"a":"\u003C"})",
      R"({"a":"\u0008"})",
      R"({"a":"<"})",
      R"({"a":"\ud83d\ude00"})",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\x01\"}",
      R"([])",
      R"("x")",
      R"({"a":tru})",
      R"({"a":1,})",
      R"({"a")",
      R"({"a<":0,"a\u003c":1})",
  };
  for (const char* text : texts) EXPECT_FALSE(canonical(text)) << text;
}

TEST(CanonicalJSON, DepthAndIdentifier) {
  // The object is level 1 and the lists are 2 and 3; the number adds none.
  EXPECT_TRUE(canonical(R"({"a":[[1]]})", 3));
  EXPECT_FALSE(canonical(R"({"a":[[1]]})", 2));

  CanonicalScan scan;
  // The id inside body is at level 2 and is not noted. The outer value's quote stands at 28, so
  // its offset is 29 and its length 5.
  std::string text = R"({"body":{"id":"inner"},"id":"rec_1","title":"T"})";
  ASSERT_TRUE(scanCanonicalObject(text, kMaxStoredDepth, &scan));
  EXPECT_TRUE(scan.key(TopLevelKey::kID).plain);
  EXPECT_EQ(text.substr(scan.key(TopLevelKey::kID).offset, scan.key(TopLevelKey::kID).length),
            "rec_1");
  EXPECT_FALSE(scan.key(TopLevelKey::kName).present);
  EXPECT_TRUE(scan.ascii);
  EXPECT_EQ(scan.depth, 2);

  ASSERT_TRUE(scanCanonicalObject(R"({"id":7,"name":"n","t":"é"})", kMaxStoredDepth, &scan));
  EXPECT_FALSE(scan.key(TopLevelKey::kID).plain);
  EXPECT_TRUE(scan.key(TopLevelKey::kID).present);
  EXPECT_TRUE(scan.key(TopLevelKey::kName).plain);
  EXPECT_FALSE(scan.ascii);
  ASSERT_TRUE(scanCanonicalObject(R"({"id":"a\nb"})", kMaxStoredDepth, &scan));
  EXPECT_FALSE(scan.key(TopLevelKey::kID).plain);
  ASSERT_TRUE(scanCanonicalObject(R"({"x":1})", kMaxStoredDepth, &scan));
  EXPECT_FALSE(scan.key(TopLevelKey::kID).present);
}

TEST(CanonicalJSON, TopLevelValues) {
  CanonicalScan scan;
  // A null still counts as present, unlike a missing key.
  std::string text = R"({"body":{"tags":[1]},"summary":null,"tags":["a","b"],"title":"T"})";
  ASSERT_TRUE(scanCanonicalObject(text, kMaxStoredDepth, &scan));
  auto valueOf = [&](TopLevelValue key) {
    const ValueSpan& span = scan.value(key);
    return span.present ? text.substr(span.offset, span.length) : std::string("(absent)");
  };
  EXPECT_EQ(valueOf(TopLevelValue::kBody), R"({"tags":[1]})");
  EXPECT_EQ(valueOf(TopLevelValue::kSummary), "null");
  EXPECT_EQ(valueOf(TopLevelValue::kTags), R"(["a","b"])");
  ASSERT_TRUE(scanCanonicalObject(R"({"id":"x"})", kMaxStoredDepth, &scan));
  EXPECT_FALSE(scan.value(TopLevelValue::kTags).present);
}

// The texts of a value as a list of texts reads them, or false where the
// value must be read (what argStringSlice gives it then is not the bytes).
TEST(CanonicalJSON, PlainTextItems) {
  struct Case {
    const char* value;
    bool plain;
    const char* items;  // joined with |
  } cases[] = {
      {"", true, ""},
      {"null", true, ""},
      {"[]", true, ""},
      {R"(["a"])", true, "a"},
      {R"(["a","","b c"])", true, "a||b c"},
      {R"("one")", true, "one"},
      {R"("")", true, ""},
      {R"(["é"])", true, "é"},
      {R"(["a\u003cb"])", false, ""},
      {R"(["a\"b"])", false, ""},
      {R"("a\nb")", false, ""},
      {"[7]", false, ""},
      {R"(["a",7])", false, ""},
      {R"([["a"]])", false, ""},
      {R"({"a":"b"})", false, ""},
      {"true", false, ""},
      {"12", false, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> items;
    EXPECT_EQ(plainTextItems(c.value, &items), c.plain) << c.value;
    // After false the items may hold leftovers: ["a",7] has already pushed a.
    if (!c.plain) continue;
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) joined += (i ? "|" : "") + std::string(items[i]);
    EXPECT_EQ(joined, c.items) << c.value;
  }
}

}  // namespace
}  // namespace sorrel
