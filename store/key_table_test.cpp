#include "store/key_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace sorrel {
namespace {

// The table against an ordered map through random inserts, erases and
// renames (a position's key changing: erased under the old key, inserted
// under the new), over a small set of keys so that probe runs collide, wrap
// around the end of the table and are cut by removals.
TEST(KeyTable, AgreesWithAMapThroughInsertsErasesAndRenames) {
  std::mt19937 random(11);
  std::vector<std::string> universe;
  for (int i = 0; i < 400; ++i) {
    std::string key = "k" + std::to_string(i);
    if (i % 7 == 0) key += std::string(static_cast<size_t>(i % 23), 'x');
    if (i % 50 == 0) key.clear();
    universe.push_back(key);
  }
  universe.push_back(std::string("nul\0inside", 10));
  // What each position holds; the table maps a key to the position first given it.
  std::vector<std::string> held;
  auto keyAt = [&held](uint32_t position) -> std::string_view { return held.at(position); };
  KeyTable table;
  std::map<std::string, uint32_t> expected;
  for (int step = 0; step < 60000; ++step) {
    int action = static_cast<int>(random() % 10);
    if (action < 5 || held.empty()) {
      const std::string& key = universe[random() % universe.size()];
      if (expected.count(key)) continue;
      held.push_back(key);
      uint32_t position = static_cast<uint32_t>(held.size() - 1);
      EXPECT_EQ(table.insert(key, position, keyAt), position);
      expected[key] = position;
    } else if (action < 8 && !expected.empty()) {
      auto it = expected.begin();
      std::advance(it, random() % expected.size());
      table.erase(it->first, keyAt);
      expected.erase(it);
    } else if (!expected.empty()) {
      auto it = expected.begin();
      std::advance(it, random() % expected.size());
      const std::string& renamed = universe[random() % universe.size()];
      if (expected.count(renamed)) continue;
      uint32_t position = it->second;
      table.erase(it->first, keyAt);
      expected.erase(it);
      held[position] = renamed;
      EXPECT_EQ(table.insert(renamed, position, keyAt), position);
      expected[renamed] = position;
    }
    // A key already stored keeps its position.
    if (!expected.empty() && step % 5 == 0) {
      auto it = expected.begin();
      std::advance(it, random() % expected.size());
      EXPECT_EQ(table.insert(it->first, 999999, keyAt), it->second);
    }
    if (step % 500 != 0) continue;
    ASSERT_EQ(table.size(), expected.size());
    for (const std::string& key : universe) {
      auto found = table.find(key, keyAt);
      auto want = expected.find(key);
      if (want == expected.end()) {
        EXPECT_FALSE(found) << key;
      } else {
        ASSERT_TRUE(found) << key;
        EXPECT_EQ(*found, want->second) << key;
      }
    }
  }
  table.clear();
  EXPECT_FALSE(table.find("k1", keyAt));
}

}  // namespace
}  // namespace sorrel
