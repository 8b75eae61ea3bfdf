/*
 * Exercises word handling from the bottom up: the stemmer alone, then the splitting of text into
 * stemmed forms, then the words of JSON objects and of queries, and last the ranking built on
 * them. Expected lists are exact, so the order and the repeats of words are tested along with
 * their spelling. The tests share no state, and the table rows print their input or index when
 * they fail.
 */
#include "format/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/json_values.h"
#include "format/relevance.h"
#include "format/word_stem.h"

namespace sorrel {
namespace {

// Copies each form, because the view points into a string that emitForm destroys after the
// callback returns. Repeats are kept, unlike in queryWords.
std::vector<std::string> wordsOf(std::string_view text) {
  std::vector<std::string> words;
  forEachWord(text, [&](std::string_view word) { words.emplace_back(word); });
  return words;
}

using Words = std::vector<std::string>;

// Each row gives one stem and the forms that must reach it, often by different branches: "uses"
// loses "es", "used" loses "ed" and "use" loses its final e, all giving "us". "stopped" becomes
// "stopp" and then "stop" through undouble. "does" first loses its s and then its e, giving "do".
TEST(Words, StemsBringTheFormsOfAWordTogether) {
  struct Case {
    const char* stem;
    std::vector<const char*> forms;
  } cases[] = {
      {"fail", {"fail", "fails", "failing", "failed"}},
      {"retry", {"retry", "retries", "retried", "retrying"}},
      {"cach", {"cache", "caches", "cached", "caching"}},
      {"fix", {"fix", "fixes", "fixed", "fixing"}},
      {"test", {"test", "tests", "testing", "tested"}},
      {"us", {"use", "uses", "used", "using"}},
      {"pass", {"pass", "passes", "passed", "passing"}},
      {"stop", {"stop", "stops", "stopped", "stopping"}},
      {"run", {"run", "runs", "running"}},
      {"add", {"add", "adds", "added", "adding"}},
      {"query", {"query", "queries", "queried"}},
      {"releas", {"release", "releases", "released", "releasing"}},
      {"queu", {"queue", "queues", "queued"}},
      {"do", {"does"}},
      // Words that only look like forms of another stay as they are.
      {"status", {"status"}},
      {"class", {"class"}},
      {"analysis", {"analysis"}},
      {"string", {"string"}},
      {"thing", {"thing"}},
      {"need", {"need"}},
      {"speed", {"speed"}},
      {"bed", {"bed"}},
      {"is", {"is"}},
      {"utf8", {"utf8"}},
      {"v2s", {"v2s"}},
      {"héllo", {"héllo"}},
  };
  for (const Case& c : cases) {
    // stemWord returns a std::string, so the comparison is of contents, not of pointers.
    for (const char* form : c.forms) EXPECT_EQ(stemWord(form), c.stem) << form;
  }
}

// The whole word comes before its parts, and each is stemmed on its own: "macOS" gives "maco" as a
// whole, but its part "os" is too short to stem. "IDs" would split before the D, but that leaves a
// lone I, so it stays whole. "__init__" is trimmed to a single part and so given once, and the
// empty piece inside "a__b" is skipped. "Straße" keeps its e because the byte before it is not an
// ASCII letter.
TEST(Words, WordsAreRunsOfLettersDigitsAndUnderscores) {
  struct Case {
    const char* text;
    Words words;
  } cases[] = {
      {"", {}},
      {"  ...  ", {}},
      {"Flaky upload test", {"flaky", "upload", "test"}},
      {"Vec<u8>", {"vec", "u8"}},
      {"a && b", {"a", "b"}},
      {"x=1, y=-2.5", {"x", "1", "y", "2", "5"}},
      {"test_upload_retry", {"test_upload_retry", "test", "upload", "retry"}},
      {"__init__", {"init"}},
      {"UploadRetryTest", {"uploadretrytest", "upload", "retry", "test"}},
      {"HTTPServer", {"httpserver", "http", "server"}},
      {"getHTTPResponse", {"gethttprespons", "get", "http", "respons"}},
      {"GiB IPv6 IDs macOS", {"gib", "ipv6", "id", "maco", "mac", "os"}},
      {"a__b", {"a__b", "a", "b"}},
      {"parseJSON", {"parsejson", "pars", "json"}},
      {"retry-policy", {"retry", "policy"}},
      {"src/upload/client.rs:42", {"src", "upload", "client", "rs", "42"}},
      {"Tests FAILED", {"test", "fail"}},
      {"naïve Straße", {"naïv", "straße"}},
      {"日本語のテスト", {"日本語のテスト"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wordsOf(c.text), c.words) << c.text;
  // Runs too long to be words count only through their parts.
  std::string longRun(kMaxWordBytes + 1, 'x');
  // At 65 bytes the run is one over the limit, and with no underscore or change of case it has no
  // parts to fall back on.
  EXPECT_EQ(wordsOf(longRun), Words{});
  // append changes longRun itself, making it 68 bytes. The whole and its first part are both over
  // the limit, so only "ok" is left.
  EXPECT_EQ(wordsOf(longRun.append("_ok")), Words{"ok"});
}

// Covers which values give words and with what weight. The number 7 counts as a word, while true
// and null give none. The words inside links take the weight of that top-level key, 1, and the
// title gives 3. The timestamp is also split as plain text: "01T09" stays one word, since a
// capital after a digit is no change of case.
TEST(Words, ObjectWordsComeFromValuesWithEscapesUndone) {
  struct Seen {
    std::string word;
    uint32_t weight;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  ObjectWords read = forEachObjectWord(
      R"({"body":"a \u0026\u0026 b \"q\"","created_at":"2025-03-01T09:30:00Z",)"
      R"("links":[{"target_id":"Vec\u003cu8\u003e"}],"n":7,"ok":true,"title":"Retries","x":null})",
      [&](std::string_view word, uint32_t weight) {
        seen.push_back({std::string(word), weight});
      });
  std::vector<Seen> expected = {{"a", 1},   {"b", 1},     {"q", 1},  {"2025", 1},
                                {"03", 1},  {"01t09", 1}, {"30", 1}, {"00z", 1},
                                {"vec", 1}, {"u8", 1},    {"7", 1},  {"retry", 3}};
  // Stops the test on a different count, so the loop below cannot index past the end of expected.
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].word, expected[i].word) << i;
    EXPECT_EQ(seen[i].weight, expected[i].weight) << i;
  }
  EXPECT_EQ(read.stamp, 20250301093000u);
  // Digits after the fourteenth are ignored, a bare date is filled up with six zeros, and text
  // without digits gives 0. A timestamp under another key than created_at leaves the stamp at 0.
  struct Stamp {
    const char* object;
    uint64_t stamp;
  } stamps[] = {
      {R"({"created_at":"2025-03-01T09:30:00.123456Z"})", 20250301093000u},
      {R"({"created_at":"2025-03-01"})", 20250301000000u},
      {R"({"created_at":"yesterday"})", 0},
      {R"({"title":"2025-03-01T09:30:00Z"})", 0},
  };
  for (const Stamp& s : stamps) {
    EXPECT_EQ(forEachObjectWord(s.object, [](std::string_view, uint32_t) {}).stamp, s.stamp)
        << s.object;
  }
}

TEST(Words, ValueTextsStopQuietlyAtBrokenJSON) {
  for (const char* broken : {"", "[1,2]", "{\"a\":", "{\"a\":\"open", "{\"a\":tru}", "{\"a\"1}"}) {
    std::vector<std::string> texts;
    forEachValueText(broken,
                     [&](std::string_view, std::string_view text) { texts.emplace_back(text); });
    // Only a bound is checked: a value read before the break may or may not be reported, but the
    // call must return.
    EXPECT_LE(texts.size(), 1u) << broken;
  }
  std::vector<std::string> texts;
  forEachValueText(R"({"s":"\ud83d\ude00 \u00e9"})",
                   [&](std::string_view, std::string_view text) { texts.emplace_back(text); });
  // The two surrogate escapes must join into one character, encoded as UTF-8.
  EXPECT_EQ(texts, std::vector<std::string>{"😀 é"});
}

// "the" loses its final e and becomes "th", while "then" stays. The second "fix" and "tests"
// repeat forms already found, so they add nothing.
TEST(Words, QueryWordsAreDistinctInFirstOrder) {
  EXPECT_EQ(queryWords("Fix the failing test, then fix tests"),
            (Words{"fix", "th", "fail", "test", "then"}));
  EXPECT_EQ(queryWords("  "), Words{});
}

TEST(Relevance, RareWordsWeighMoreAndTiesGoToTheNewer) {
  std::vector<std::string> texts = {
      R"({"body":"upload works","created_at":"2025-01-01T00:00:00Z"})",
      R"({"body":"the flaky upload test","created_at":"2025-01-02T00:00:00Z"})",
      R"({"body":"upload again","created_at":"2025-01-03T00:00:00Z"})",
      R"({"body":"unrelated","created_at":"2025-01-04T00:00:00Z"})",
      R"({"body":"upload works","created_at":"2025-01-05T00:00:00Z"})",
      R"({"title":"flaky","created_at":"2025-01-01T00:00:00Z"})",
  };
  // The views borrow from texts, which must stay alive and unchanged while they are ranked.
  std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<size_t> order;
  // Positions index views. Object 3 holds neither word and is left out; "flaky" occurs in two
  // objects and "upload" in four.
  for (const RankedItem& item : rankTexts(views, "flaky upload")) order.push_back(item.position);
  // The rarer word in a title outweighs both words in a body; the objects
  // holding only the common word tie, and the newest of them comes first.
  EXPECT_EQ(order, (std::vector<size_t>{5, 1, 4, 2, 0}));
  // A query of punctuation alone holds no words, so nothing matches.
  EXPECT_TRUE(rankTexts(views, "&&").empty());
}

}  // namespace
}  // namespace sorrel
