#include "format/canonical_json.h"

#include <gtest/gtest.h>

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

TEST(CanonicalJSON, OtherSpellingsOfTheSameValueAreNot) {
  const char* texts[] = {
      R"( {})",          R"({} )",           R"({"a": 1})",        R"({"b":1,"a":2})",
      R"({"a":1,"a":2})", R"({"a":1.0})",     R"({"a":1E5})",       R"({"a":100000e0})",
      R"({"a":01})",     R"({"a":-0.0})",    R"({"a":1e999})",     R"({"a":"\/"})",
      R"({"a":"\u0041"})", R"({"a":"\u003C"})", R"({"a":"\u0008"})", R"({"a":"<"})",
      R"({"a":"\ud83d\ude00"})", "{\"a\":\"\xff\"}", "{\"a\":\"\x01\"}", R"([])",
      R"("x")",          R"({"a":tru})",     R"({"a":1,})",        R"({"a")",
      R"({"a<":0,"a\u003c":1})",
  };
  for (const char* text : texts) EXPECT_FALSE(canonical(text)) << text;
}

TEST(CanonicalJSON, DepthAndIdentifier) {
  EXPECT_TRUE(canonical(R"({"a":[[1]]})", 3));
  EXPECT_FALSE(canonical(R"({"a":[[1]]})", 2));

  CanonicalScan scan;
  std::string text = R"({"body":{"id":"inner"},"id":"rec_1","title":"T"})";
  ASSERT_TRUE(scanCanonicalObject(text, kMaxStoredDepth, &scan));
  EXPECT_TRUE(scan.key(TopLevelKey::kID).plain);
  EXPECT_EQ(text.substr(scan.key(TopLevelKey::kID).offset, scan.key(TopLevelKey::kID).length), "rec_1");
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

}  // namespace
}  // namespace sorrel
