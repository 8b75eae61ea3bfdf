/*
 * Runs collections through long sequences of random changes and checks that their word index ends
 * up equal to one built from the texts as they then stand. Rankings read from the index are
 * compared with rankings worked out from the same texts without it, as lists of positions. The
 * random generator and the object counter belong to the fixture, so what each change does depends
 * on the ones before it. Ranking across several collections is checked on a few hand-written
 * objects instead.
 */
#include "store/word_index.h"

#include <gtest/gtest.h>

#include <random>

#include "format/json_text.h"
#include "format/relevance.h"
#include "store/word_index_ranking.h"

namespace sorrel {
namespace {

Object json(std::string_view text) { return *parseJSON(text); }

// What the index of a collection must hold: an index made afresh from its texts.
WordIndex::Contents freshContents(const Collection& c) {
  WordIndex fresh;
  // put adds an object only at the position equal to the number held, so the texts go in from 0
  // upwards.
  for (size_t i = 0; i < c.size(); ++i) fresh.put(i, c.text(i));
  return fresh.contents();
}

// The ranking of the collection without an index.
std::vector<size_t> referenceRanking(const Collection& c, std::string_view query) {
  std::vector<std::string_view> texts;
  for (size_t i = 0; i < c.size(); ++i) texts.push_back(c.text(i));
  std::vector<size_t> order;
  for (const RankedItem& item : rankTexts(texts, query)) order.push_back(item.position);
  return order;
}

// The pool is the ranked collection alone, so words are weighed over the same texts the reference
// reads.
std::vector<size_t> indexRanking(const Collection& c, std::string_view query, size_t count = 0) {
  std::vector<size_t> order;
  for (const WordRanking::Hit& hit : WordRanking({&c}, query).rank({{&c, nullptr}}, count)) {
    order.push_back(hit.position);
  }
  return order;
}

class WordIndexChanges : public ::testing::Test {
 protected:
  const char* kWords[12] = {"flaky",   "upload",  "Retries", "test_upload_retry",
                            "Vec<u8>", "a && b",  "caching", "CI",
                            "Straße",  "timeout", "failed",  "42"};
  std::mt19937 random{11};
  int made = 0;

  std::string word() { return kWords[random() % std::size(kWords)]; }
  Object object() {
    // Identifiers do not repeat within a test, but there are only nine dates, so many objects
    // share one.
    Object o = {{"id", "o" + std::to_string(made++)},
                {"title", word() + " " + word()},
                {"body", word() + " " + word() + " " + word()},
                {"created_at", "2025-01-0" + std::to_string(1 + random() % 9) + "T00:00:00Z"}};
    if (random() % 3 == 0) o["tags"] = {word(), word()};
    if (random() % 4 == 0) o["links"] = {{{"target_id", word()}, {"relation", "references"}}};
    return o;
  }
  StoredText stored(const Object& o) {
    return std::move(*prepareStored(toJSON(o), argString(o, "id")));
  }

  // One random change through one of the collection's doors.
  void change(Collection& c) {
    // Of twenty steps, six append; the last is split again, so a whole new list comes about once
    // in 200 changes. An empty collection always gets an append, which keeps the remainders by
    // c.size() below from dividing by zero.
    int step = static_cast<int>(random() % 20);
    if (step < 6 || c.empty()) {
      ASSERT_TRUE(c.append(object()).ok());
    } else if (step < 11) {
      size_t at = random() % c.size();
      Object o = object();
      // object() gave a fresh identifier; putting the old one back makes this a new version of the
      // same object.
      o["id"] = c.at(at)["id"];
      ASSERT_TRUE(c.replace(at, o).ok());
    } else if (step < 13) {
      // The identifier changes with the rest of the object.
      ASSERT_TRUE(c.replace(random() % c.size(), object()).ok());
    } else if (step < 15) {
      c.remove(random() % c.size());
    } else if (step < 17) {
      // A row another process wrote: a new object, or a change of one.
      std::optional<size_t> at;
      if (random() % 2) at = random() % c.size();
      c.takeStored(at, stored(object()));
    } else if (step < 18) {
      c.discardChange(random() % c.size());
    } else if (step < 19) {
      c.restorePending(random() % 2 ? std::optional<size_t>(random() % c.size()) : std::nullopt,
                       object(), Collection::Row{}, std::nullopt);
    } else if (random() % 10 == 0) {
      std::vector<Object> objects;
      // From 0 to 19 objects; 0 empties the collection.
      for (int i = random() % 20; i > 0; --i) objects.push_back(object());
      ASSERT_TRUE(c.assign(std::move(objects)).ok());
    } else {
      c.markSaved({});
    }
  }
};

TEST_F(WordIndexChanges, StaysAsIfMadeAfreshThroughEveryKindOfChange) {
  Collection c("thing");
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(c.append(object()).ok());
  c.words();
  for (int round = 0; round < 2000; ++round) {
    change(c);
    if (round % 50 != 0) continue;
    ASSERT_EQ(c.words().contents(), freshContents(c)) << "round " << round;
    for (const char* query : {"flaky upload retries", "vec u8", "a && b", "cache straße 42",
                              "TestUploadRetry", "nothing here"}) {
      std::vector<size_t> reference = referenceRanking(c, query);
      EXPECT_EQ(indexRanking(c, query), reference) << query;
      // A count of 3 goes through the bounded heap, which must keep the head of the full order.
      // The minimum stops resize from padding a shorter list with zeros.
      reference.resize(std::min<size_t>(reference.size(), 3));
      EXPECT_EQ(indexRanking(c, query, 3), reference) << query;
    }
  }
}

TEST_F(WordIndexChanges, AnIndexMadeLateAndOneCompactedAgreeToo) {
  Collection c("thing");
  for (int round = 0; round < 300; ++round) change(c);
  ASSERT_EQ(c.words().contents(), freshContents(c));
  // Far more changes than objects: retired versions are dropped on the way.
  for (int round = 0; round < 12000; ++round) {
    // Nothing in this loop adds objects, so the size falls to 40 at most and the replacements pile
    // up on those few.
    if (c.size() > 40) c.remove(random() % c.size());
    ASSERT_TRUE(c.replace(random() % c.size(), object()).ok());
  }
  ASSERT_EQ(c.words().contents(), freshContents(c));
  EXPECT_EQ(indexRanking(c, "flaky timeout"), referenceRanking(c, "flaky timeout"));
}

TEST(WordRanking, MergesSourcesOnOneScaleAndFilters) {
  Collection first("a"), second("b");
  ASSERT_TRUE(first.append(json("{\"id\":\"1\",\"body\":\"upload\"}")).ok());
  ASSERT_TRUE(first.append(json("{\"id\":\"2\",\"body\":\"flaky upload\"}")).ok());
  ASSERT_TRUE(second.append(json("{\"id\":\"3\",\"title\":\"flaky upload\"}")).ok());
  ASSERT_TRUE(second.append(json("{\"id\":\"4\",\"body\":\"unrelated\"}")).ok());
  Collection empty("c");
  WordRanking ranking({&first, &empty, &second}, "flaky upload");
  size_t matched = 0;
  // Three objects hold a query word, so matched is 3 though only two hits are returned. The empty
  // source takes no place in the joint sequence: the sources begin at 0 and 2, so joint position 2
  // maps back to source 2, position 0.
  auto hits = ranking.rank({{&first, nullptr}, {&empty, nullptr}, {&second, nullptr}}, 2, &matched);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(matched, 3u);
  EXPECT_EQ(hits[0].source, 2u);  // both words in a title
  EXPECT_EQ(hits[0].position, 0u);
  EXPECT_EQ(hits[1].source, 0u);
  EXPECT_EQ(hits[1].position, 1u);
  // The filter runs before a match is counted, so the second object, which also holds both words,
  // is missing from matched too.
  hits = ranking.rank({{&first, [](size_t i) { return i == 0; }}}, 0, &matched);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(matched, 1u);
  EXPECT_TRUE(WordRanking({&first}, "&&").rank({{&first, nullptr}}, 0).empty());
}

}  // namespace
}  // namespace sorrel
