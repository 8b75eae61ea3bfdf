/*
 * Checks the text forms and fallback rules of values, and also the identifier, time and Unicode
 * helpers. Fixed results are compared exactly, mostly from tables, while output that changes from
 * run to run is checked through hasShape or by its prefix.
 */
#include "format/value.h"

#include <gtest/gtest.h>

#include "format/ids.h"
#include "format/json_text.h"
#include "format/unicode.h"

namespace sorrel {
namespace {

// True when `text` has the shape of `pattern`: '9' stands for a digit, 'z' for
// a base-36 digit, 'x' for a hex digit; other characters stand for themselves.
bool hasShape(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i], p = pattern[i];
    bool digit = c >= '0' && c <= '9';
    // Only the lower-case pattern letters are classes, so the T and Z of a time pattern must match
    // literally.
    bool ok = p == '9'   ? digit
              : p == 'z' ? digit || (c >= 'a' && c <= 'z')
              : p == 'x' ? digit || (c >= 'a' && c <= 'f')
                         : c == p;
    if (!ok) return false;
  }
  return true;
}

// The result is dereferenced without a check, so pass only literals that are known to parse.
Value parsed(const char* text) { return *parseJSON(text); }

TEST(TextForm, FollowsTheDefaultTextRules) {
  // The numbers sit on both sides of each switch: 123456 has decimal exponent 5 and stays plain
  // while 1000000 has 6 and becomes 1e+06; 0.0001 stays plain and 0.00001 becomes 1e-05. The last
  // case gives its keys out of order to show that they are written sorted.
  struct Case {
    Value value;
    const char* want;
  } cases[] = {
      {Value("plain"), "plain"},
      {Value(3.0), "3"},
      {Value(2.5), "2.5"},
      {Value(123456.0), "123456"},
      {Value(1000000.0), "1e+06"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(0.5), "0.5"},
      {Value(-42.0), "-42"},
      {Value(1e21), "1e+21"},
      {Value(int64_t{-17}), "-17"},
      {Value(true), "true"},
      {Value(nullptr), "<nil>"},
      {parsed(R"(["a","b",null,2])"), "[a b <nil> 2]"},
      {parsed(R"({"b":1,"a":[true]})"), "map[a:[true] b:1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(textForm(c.value), c.want) << c.value.dump();
}

TEST(ArgString, FallsBackOnlyForMissingValues) {
  Object o = parsed(R"({"empty":"","blank":" ","n":42,"b":true,"l":["a","b"],"z":null})");
  EXPECT_EQ(argString(o, "empty", "fb"), "fb");
  // A single space is not empty, so it is returned as it stands.
  EXPECT_EQ(argString(o, "blank", "fb"), " ");
  EXPECT_EQ(argString(o, "n", "fb"), "42");
  EXPECT_EQ(argString(o, "b", "fb"), "true");
  EXPECT_EQ(argString(o, "l", "fb"), "[a b]");
  EXPECT_EQ(argString(o, "z", "fb"), "fb");
  EXPECT_EQ(argString(o, "absent", "fb"), "fb");
  // A literal nullptr selects the pointer overload, since that conversion ranks above building a
  // Value from it.
  EXPECT_EQ(argString(nullptr, "x", "fb"), "fb");
  EXPECT_TRUE(isPresent(o, "n"));
  EXPECT_FALSE(isPresent(o, "empty"));
  EXPECT_FALSE(isPresent(o, "z"));
}

TEST(SafeName, KeepsOnlySafeCharacters) {
  // Unsafe characters inside a name each become a hyphen without merging, so "a..b" keeps two,
  // while none remain at the ends. The literal with \xff is split because the b after it would
  // otherwise be read as another hex digit.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" My Workspace! ", "my-workspace"},
      {"a..b", "a--b"},
      {"__x__", "__x__"},
      {"", "local"},
      {"***", "local"},
      {"!!!", "local"},
      {"Ops Team", "ops-team"},
      {"My Project", "my-project"},
      {"Ärger", "rger"},
      {"a\xff"
       "b",
       "a-b"},
  };
  for (const Case& c : cases) EXPECT_EQ(safeName(c.in), c.want) << c.in;
}

TEST(NewID, HasPrefixTimeAndRandomParts) {
  EXPECT_TRUE(hasShape(newID("run"), "run_zzzzzzzzzzzz_xxxxxxxx")) << newID("run");
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(newID("My Kind!").rfind("my-kind_", 0), 0u);
  EXPECT_EQ(newID("").rfind("local_", 0), 0u);
  EXPECT_NE(newID("x"), newID("x"));
}

// The shape fixes digits and separators only; it does not check that month or hour is in range.
TEST(Now, IsRFC3339WithWholeSecondsInUTC) {
  EXPECT_TRUE(hasShape(now(), "9999-99-99T99:99:99Z")) << now();
}

TEST(Unicode, CaseRulesAndWhiteSpace) {
  EXPECT_EQ(toLower("ÄBC ß"), "äbc ß");
  EXPECT_EQ(toLower("A\xffZ"), "a\xffz");
  // Folding goes character by character, so ß matches itself here and is not expanded to two
  // letters.
  EXPECT_TRUE(equalFold("Straße", "STRAßE"));
  EXPECT_TRUE(equalFold("\u212A", "k"));  // Kelvin sign lower-cases to k
  EXPECT_FALSE(equalFold("ab", "abc"));
  EXPECT_EQ(trimSpace("\u3000 x y\u00a0\t"), "x y");
  EXPECT_EQ(trimSpace("\u2003"), "");
  auto pieces = splitSpace(" alpha\u2028beta  gamma ");
  // Three pieces show that the double space and the blank ends add none. ASSERT ends the test on a
  // mismatch, before pieces[1] is read.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1], "beta");
}

}  // namespace
}  // namespace sorrel
