/*
 * Pins the exact reading of loosely typed arguments, then the filters, searches and lookups over
 * one small sample. Most list checks join the ids of the result into one string, so a single
 * comparison covers both which objects were kept and their order. Collection search is compared
 * with list search on the same objects, then repeated after replacements.
 */
#include "toolkit/readers.h"

#include <gtest/gtest.h>

#include "format/json_text.h"

namespace sorrel {
namespace {

// The parse result is dereferenced unchecked, so the literals passed in must be valid JSON.
Object args(const char* json) { return *parseJSON(json); }

TEST(Readers, ArgInt) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {R"({"n":"25"})", 25},     {R"({"n":"+25"})", 25},   {R"({"n":"-25"})", -25},
      {R"({"n":"25.0"})", 99},   {R"({"n":"abc"})", 99},   {R"({"n":" 25"})", 99},
      {R"({"n":7.9})", 7},       {R"({"n":-3.7})", -3},    {R"({"n":-0.5})", 0},
      {R"({"n":true})", 99},     {R"({"n":null})", 99},    {R"({})", 99},
      {R"({"n":[1]})", 99},      {R"({"n":1e300})", INT64_MIN},
      {R"({"n":"99999999999999999999"})", 99},
  };
  // The fallback is 99, so a wanted 99 means the value was refused, as with the leading blank in "
  // 25".
  for (const Case& c : cases) EXPECT_EQ(argInt(args(c.json), "n", 99), c.want) << c.json;
  Object o = emptyObject();
  // Stores a signed integer directly, so the integer branch is reached whatever number type the
  // parser picks.
  o["n"] = int64_t{5};
  EXPECT_EQ(argInt(o, "n", 99), 5);
  EXPECT_EQ(argLimit(args(R"({"limit":500})"), "limit", 12), 200);
  EXPECT_EQ(argLimit(args(R"({"limit":0})"), "limit", 12), 12);
  // Out of range reads as INT64_MIN, which counts as 0 or less and so gives the default, not the
  // cap of 200.
  EXPECT_EQ(argLimit(args(R"({"limit":1e300})"), "limit", 12), 12);
}

TEST(Readers, BoolArg) {
  struct Case {
    const char* json;
    bool want;
  } cases[] = {
      {R"({"b":" YES "})", true}, {R"({"b":"y"})", false},  {R"({"b":"false"})", false},
      {R"({"b":"0"})", false},    {R"({"b":"on"})", true},  {R"({"b":2})", true},
      {R"({"b":0})", false},      {R"({"b":true})", true},  {R"({"b":[1]})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(boolArg(args(c.json), "b"), c.want) << c.json;
}

TEST(Readers, ArgStringSliceAndMapSlice) {
  EXPECT_EQ(argStringSlice(args(R"({"t":["a",2,null]})"), "t"),
            (std::vector<std::string>{"a", "2", "<nil>"}));
  // Text is not split at commas; it becomes a single element.
  EXPECT_EQ(argStringSlice(args(R"({"t":"a,b"})"), "t"), (std::vector<std::string>{"a,b"}));
  EXPECT_EQ(argStringSlice(args(R"({"t":""})"), "t"), (std::vector<std::string>{""}));
  EXPECT_TRUE(argStringSlice(args(R"({"t":null})"), "t").empty());
  EXPECT_EQ(argMapSlice(args(R"({"m":[{"a":1},"x",3]})"), "m").size(), 1u);
  EXPECT_TRUE(argMapSlice(args(R"({"m":{"a":1}})"), "m").empty());
}

TEST(Readers, SafeEnv) {
  EXPECT_EQ(safeEnv("api-key.x"), "api_key_x");
  // "é" takes two bytes but gives one underscore.
  EXPECT_EQ(safeEnv("Ab9é"), "Ab9_");
  EXPECT_EQ(safeEnv(""), "");
}

// The third object has no title or body, and its name equals the first one's id; the missing-key
// and lookup checks rely on both.
ObjectList sample() {
  return {args(R"({"id":"1","kind":"Note","title":"alpha beta","tags":["x"]})"),
          args(R"({"id":"2","kind":"note","title":"Alpha only","body":"a<b"})"),
          args(R"({"id":"3","name":"1","kind":"decision"})")};
}

std::string ids(const ObjectList& list) {
  std::string out;
  for (const Object& o : list) out += argString(o, "id");
  return out;
}

TEST(Readers, FiltersAndSearch) {
  EXPECT_EQ(ids(filterEquals(sample(), "kind", "NOTE")), "12");
  // Objects 1 and 3 have no "body", which reads as empty text and so equals "".
  EXPECT_EQ(ids(filterEquals(sample(), "body", "")), "13");
  EXPECT_EQ(ids(filterContainsField(sample(), "title", "ALPHA")), "12");
  EXPECT_EQ(ids(searchMaps(sample(), "  ")), "123");
  EXPECT_EQ(ids(searchMaps(sample(), "alpha beta")), "1");
  EXPECT_EQ(ids(searchMaps(sample(), "ALPHA")), "12");
  // The searched JSON text writes "<" as an escape, so the plain character finds nothing and the
  // escaped form on the next line finds object 2.
  EXPECT_EQ(ids(searchMaps(sample(), "a<b")), "");
  EXPECT_EQ(ids(searchMaps(sample(), "a\\u003cb")), "2");
  // Matches the key name, which all three objects have, not a value.
  EXPECT_EQ(ids(searchMaps(sample(), "kind")), "123");
}

TEST(Readers, CollectionSearchSeesChanges) {
  Collection c;
  for (const Object& o : sample()) EXPECT_TRUE(c.append(o).ok());
  EXPECT_EQ(ids(searchMaps(c, "alpha")), ids(searchMaps(sample(), "alpha")));
  EXPECT_EQ(ids(searchMaps(c, "")), "123");
  // The searches above have already run, so this shows that a replaced object is found by its new
  // text and, after the next replacement, no longer by its old one.
  EXPECT_TRUE(c.replace(2, args(R"({"id":"3","title":"now ALPHA too"})")).ok());
  EXPECT_EQ(ids(searchMaps(c, "alpha")), "123");
  EXPECT_TRUE(c.replace(0, args(R"({"id":"1"})")).ok());
  EXPECT_EQ(ids(searchMaps(c, "alpha")), "23");
}

TEST(Readers, LimitAndReverse) {
  EXPECT_EQ(ids(limitMaps(sample(), 2)), "12");
  // 0 and -1 mean no limit, while 3 and 4 are at or past the length.
  for (int64_t n : {0, -1, 3, 4}) EXPECT_EQ(ids(limitMaps(sample(), n)), "123");
  EXPECT_EQ(ids(reverseMaps(sample())), "321");
}

TEST(Readers, Lookups) {
  // "1" is the first object's id and the third's name; the first position wins.
  auto found = findMapByID(sample(), "1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->position, 0u);
  auto byName = findMapByID({args(R"({"id":"x","name":"n"})"), args(R"({"id":"n"})")}, "n");
  EXPECT_EQ(byName->position, 0u) << "an earlier name match wins over a later id";
  EXPECT_EQ(findMapByID(sample(), "").message(), "id is required");
  EXPECT_EQ(findMapByID(sample(), "nope").message(), "not found");
  // The label's error stands in for "id is required", leaving nothing after the colon.
  EXPECT_EQ(getByID(sample(), "", "action").message(), "action not found: ");
  EXPECT_EQ(getByID(sample(), "9", "artifact").message(), "artifact not found: 9");
}

TEST(Readers, WithIDAndTime) {
  Object o = args(R"({"id":"keep","created_at":"old"})");
  withIDAndTime(o, "x");
  EXPECT_EQ(o["id"], "keep");
  EXPECT_NE(o["created_at"], "old");
  Object fresh = emptyObject();
  // rfind from position 0 can match only at the start, so this checks the prefix without fixing
  // the rest of the id.
  EXPECT_EQ(argString(withIDAndTime(fresh, "thing"), "id").rfind("thing_", 0), 0u);
}

}  // namespace
}  // namespace sorrel
