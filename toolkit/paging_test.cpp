/*
 * Checks how the offset is read, where pages are cut, and that paging during a collection search
 * gives the same objects as paging its full result.
 */
#include "toolkit/paging.h"

#include <gtest/gtest.h>

#include "server/tool_call_fixture.h"

namespace sorrel {
namespace {

TEST(Paging, ReadsOffsetOnlyWhenGiven) {
  struct Case {
    const char* args;
    bool requested;
    int64_t offset;
  } cases[] = {
      {R"({})", false, 0},
      {R"({"offset":null})", false, 0},
      {R"({"offset":""})", false, 0},
      {R"({"offset":0})", true, 0},
      {R"({"offset":25})", true, 25},
      {R"({"offset":"25"})", true, 25},
      {R"({"offset":2.9})", true, 2},
      {R"({"offset":-3})", true, 0},
      {R"({"offset":"x"})", true, 0},
      {R"({"offset":1e30})", true, 0},
  };
  for (const Case& c : cases) {
    // 1e30 is out of range, so argInt gives INT64_MIN, which readPaging raises to 0.
    Paging paging = readPaging(jsonObject(c.args));
    EXPECT_EQ(paging.requested, c.requested) << c.args;
    EXPECT_EQ(paging.offset, c.offset) << c.args;
  }
}

TEST(Paging, CutsThePageAfterTheOffset) {
  ObjectList list;
  // Each object's number is its position, so the joined digits show which objects a page holds and
  // in what order.
  for (int i = 0; i < 5; ++i) list.push_back(Object{{"n", i}});
  auto numbers = [](const ObjectList& page) {
    std::string out;
    for (const Object& o : page) out += std::to_string(o["n"].get<int>());
    return out;
  };
  struct Case {
    int64_t offset, limit;
    const char* numbers;
  } cases[] = {
      {0, 2, "01"}, {0, 0, "01234"}, {2, 2, "23"}, {3, 10, "34"},
      {4, 0, "4"},  {5, 1, ""},      {99, 3, ""},  {-1, 3, "012"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(numbers(pageMaps(list, c.offset, c.limit)), c.numbers) << c.offset << " " << c.limit;
  }
}

TEST(Paging, PageOfMatchesEqualsPagingTheSearch) {
  Collection collection;
  // Objects 0, 3, 6 and 9 hold "Canary", so offset 3 reaches the last match of "canary" and 11
  // lies past it, while 11 is the last object for the blank query.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(
        collection.append(Object{{"n", i}, {"word", i % 3 == 0 ? "Canary" : "other"}}).ok());
  }
  for (const char* query : {"", "canary", "CANARY n", "missing"}) {
    for (int64_t offset : {0, 1, 3, 11, 20}) {
      // Limits start at 1 because at 0 pageOfMatches gives nothing while pageMaps gives all the
      // rest.
      for (int64_t limit : {1, 2, 200}) {
        EXPECT_EQ(pageOfMatches(collection, query, offset, limit),
                  pageMaps(searchMaps(collection, query), offset, limit))
            << query << " " << offset << " " << limit;
      }
    }
  }
}

}  // namespace
}  // namespace sorrel
