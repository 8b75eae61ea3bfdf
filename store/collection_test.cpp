/*
 * Checks a collection's search, indexes and loading against plain walks over its objects. The
 * helpers at the top give the slow search rule, a whole table load and a search that gathers its
 * hits, and the tests compare the fast answers with the slow ones after random changes, loads on
 * one or two threads, long texts, hand-written rows and refused objects. The random generators
 * have fixed seeds, so a failure comes back on the next run. A load has to go through beginLoad,
 * loadRow, endLoad and finishLoad in that order, which loadRows keeps to.
 */
#include "store/collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "format/json_text.h"
#include "format/unicode.h"

namespace sorrel {
namespace {

// The result is dereferenced unchecked, so the text must be valid JSON holding an object.
Object json(std::string_view text) { return *parseJSON(text); }

// The search rule as it reads: every term in the object's lower-cased JSON text.
std::vector<size_t> naiveSearch(const Collection& c, std::string_view query) {
  // Positions are gathered in ascending order, so comparing with search() checks the order of the
  // hits as well. A blank query finds every object.
  SearchQuery search(query);
  std::vector<size_t> found;
  for (size_t i = 0; i < c.size(); ++i) {
    if (search.blank() || search.matches(toLower(toJSON(c.at(i))))) found.push_back(i);
  }
  return found;
}

// Loads `rows` (text, row identifier) as a table load does, expecting
// `expectedRows` rows (a large number takes the two-thread path), and gives
// the places of the rows that could not be read.
std::vector<size_t> loadRows(Collection& c,
                             const std::vector<std::pair<std::string, std::string>>& rows,
                             size_t expectedRows = 0) {
  // Clearing first lets a test load the same collection again.
  c.clear();
  c.beginLoad(expectedRows);
  for (const auto& [text, rowID] : rows) c.loadRow(text, rowID);
  std::vector<size_t> unreadable;
  for (const Collection::UnreadableRow& row : c.endLoad()) unreadable.push_back(row.row);
  // The size is read after endLoad, when unreadable rows no longer hold a position. The order made
  // here is the identity, so finishLoad moves no slot and can keep the keys a second thread has
  // indexed.
  std::vector<uint32_t> order(c.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  c.finishLoad(order);
  return unreadable;
}

// The callback's result says whether to go on: with a limit of 3 the third hit is stored, 3 < 3 is
// false and the search stops. A limit of 0 means no limit.
std::vector<size_t> search(const Collection& c, std::string_view query, size_t limit = 0) {
  std::vector<size_t> found;
  c.search(SearchQuery(query), [&](size_t i) {
    found.push_back(i);
    return limit == 0 || found.size() < limit;
  });
  return found;
}

TEST(Collection, SearchAndLookupsMatchTheirRulesThroughChanges) {
  // The words cover what lower-casing and JSON writing change: letters beyond ASCII, quotes, line
  // breaks and tabs that are escaped in the text, and texts that look like numbers but are
  // strings.
  const char* words[] = {
      "Cache",       "invalidation", "STAMPEDE",
      "ß",           "Straße",       "İstanbul",
      "\u212Aelvin", "a<b",          "x&y",
      "\"q\"",       "line\nbreak",  "ÉCOLE",
      "école",       "42",           "-0",
      "1e+21",       "tab\there",    "invalidation-of-cached-entries-after-a-write",
      "Capability"};
  std::mt19937 random(7);
  auto word = [&] { return std::string(words[random() % std::size(words)]); };
  auto object = [&](int n) {
    Object o = {{"id", "o" + std::to_string(n)}, {"title", word() + " " + word()}};
    if (random() % 3 == 0) o["name"] = word();
    if (random() % 4 == 0) o["tags"] = {word(), 2.5, nullptr};
    if (random() % 5 == 0) o["id"] = 7;  // an identifier that is no text
    const char* kinds[] = {"capability", "Capability", "note", ""};
    if (random() % 2 == 0) o["kind"] = kinds[random() % std::size(kinds)];
    const Value bodies[] = {"", nullptr, "text", Value::array(), word()};
    if (random() % 2 == 0) o["body"] = bodies[random() % std::size(bodies)];
    if (random() % 3 == 0) o["summary"] = bodies[random() % std::size(bodies)];
    // An integer beyond a double's exact range keeps the text from being canonical.
    if (random() % 7 == 0) o["n"] = Value(uint64_t{18446744073709551615u});
    // This may replace the mixed list set above, so tags occur as a lone text, as a list of texts,
    // as a list also holding a number and a null, or not at all.
    if (random() % 3 == 0) o["tags"] = random() % 2 ? Value(word()) : Value({word(), word()});
    if (random() % 4 == 0) o["superseded_by"] = "o" + std::to_string(random() % 50);
    return o;
  };
  Collection c("thing");
  int made = 0;
  for (int round = 0; round < 3000; ++round) {
    // Steps 0 to 4 append, 5 to 8 replace and 9 removes, so the collection grows on the whole. An
    // empty one is always appended to, because the other branches take a position modulo its size.
    int step = static_cast<int>(random() % 10);
    if (step < 5 || c.empty()) {
      ASSERT_TRUE(c.append(object(made++)).ok());
    } else if (step < 9) {
      ASSERT_TRUE(c.replace(random() % c.size(), object(made++)).ok());
    } else {
      c.remove(random() % c.size());
    }
    if (round % 100 != 0) continue;
    for (int q = 0; q < 20; ++q) {
      // About half the queries are a lower-cased start of 3 to 6 bytes plus a second word, the
      // others the end of a word from a random byte on. Cuts count bytes, so a query may begin or
      // end inside a character; both sides get the same one.
      std::string w = word();
      std::string query = random() % 2 ? toLower(w).substr(0, 3 + random() % 4) + " " + word()
                                       : w.substr(random() % w.size());
      EXPECT_EQ(search(c, query), naiveSearch(c, query)) << query;
      std::vector<size_t> matched;
      for (size_t i = 0; i < c.size(); ++i) {
        // matches() decides for one position what search() decides for all, so both must give the
        // same list.
        if (c.matches(i, SearchQuery(query))) matched.push_back(i);
      }
      EXPECT_EQ(matched, naiveSearch(c, query)) << query;
    }
    // What is noted of each object agrees with the object.
    std::vector<size_t> capabilities;
    size_t lacking = 0, untagged = 0;
    for (size_t i = 0; i < c.size(); ++i) {
      if (equalFold(argString(c.at(i), "kind"), "capability")) capabilities.push_back(i);
      // Only an object with neither of the two counts, as countLacking is given both below. The
      // bool adds 0 or 1.
      lacking += !isPresent(c.at(i), "body") && !isPresent(c.at(i), "summary");
      untagged += !isPresent(c.at(i), "tags");
      // The collection may give no answer here, and then nothing is compared. If it gives one, an
      // absent body is the empty text, while an empty string as body is the two quotes of its JSON
      // text.
      std::optional<std::string_view> body = c.valueText(i, TopLevelValue::kBody);
      if (body) {
        const Value* value = lookup(c.at(i), "body");
        EXPECT_EQ(*body, value == nullptr ? "" : toJSON(*value)) << i;
      }
    }
    EXPECT_EQ(
        c.positionsOfKind([](std::string_view kind) { return equalFold(kind, "capability"); }),
        capabilities);
    EXPECT_EQ(c.countLacking({TopLevelValue::kBody, TopLevelValue::kSummary}), lacking);
    EXPECT_EQ(c.countLacking({TopLevelValue::kTags}), untagged);
    // The groupings by tag and successor, and the holders of an identifier.
    for (int q = 0; q < 5; ++q) {
      // Successors are drawn from the same 50 names the objects use, so groups do get hits. Many
      // objects share the number 7 as identifier, so the holders of one can be several.
      std::string tag = word(), successor = "o" + std::to_string(random() % 50);
      std::string id = c.empty() ? "" : argString(c.at(random() % c.size()), "id");
      std::vector<size_t> tagged, succeeding, holding;
      for (size_t i = 0; i < c.size(); ++i) {
        std::vector<std::string> tags = textList(lookup(c.at(i), "tags"));
        if (std::find(tags.begin(), tags.end(), tag) != tags.end()) tagged.push_back(i);
        if (argString(c.at(i), "superseded_by") == successor) succeeding.push_back(i);
        if (argString(c.at(i), "id") == id) holding.push_back(i);
      }
      EXPECT_EQ(c.positionsWhere(GroupedBy::kTags, [&](std::string_view t) { return t == tag; }),
                tagged)
          << tag;
      EXPECT_EQ(c.positionsWhere(GroupedBy::kSupersededBy,
                                 [&](std::string_view t) { return t == successor; }),
                succeeding);
      EXPECT_EQ(c.positionsOfID(id), holding) << id;
    }
    for (size_t i = 0; i < c.size(); ++i) {
      std::string id = argString(c.at(i), "id"), name = argString(c.at(i), "name");
      // Asserted first, since the next lines dereference the result.
      ASSERT_TRUE(c.findID(id));
      EXPECT_EQ(argString(c.at(*c.findID(id)), "id"), id);
      // Identifiers may repeat, and the lookup must give the first holder. Being a holder and
      // standing no later than each i that holds the same identifier leaves only that one.
      EXPECT_LE(*c.findID(id), i);
      if (!name.empty()) {
        EXPECT_LE(*c.findName(name), i);
      }
    }
  }
  EXPECT_EQ(search(c, ""), naiveSearch(c, ""));
  EXPECT_EQ(search(c, "a", 3).size(), 3u);
  // The length is passed so that the zero byte stays in the query. JSON text holds such a byte
  // only in escaped form, so nothing can match.
  EXPECT_TRUE(search(c, std::string("a\0b", 3)).empty());
}

// Many objects (several search segments) of mixed-case text where lower-casing
// changes characters beyond ASCII in some (É, the Kelvin sign, capital sharp
// s, İ, whose lower-case forms differ in length) and not in others; queries
// cut from the texts in either case. Search agrees with the rule throughout.
TEST(Collection, SearchFindsWhatTheLowerCasedTextsHold) {
  const char* pieces[] = {"ab", "AB", "Ca", "cA", "É", "é", "\u212A", "k", "K", "ẞ",  "ß",
                          "İ",  "i",  "Σ",  "ς",  "σ", "ω", "\u2126", " ", "-", "zZ", "日本"};
  std::mt19937 random(23);
  auto text = [&] {
    std::string out;
    // Between 4 and 43 pieces, so no text is empty and the modulo by a query's size below is
    // sound.
    for (int n = 4 + static_cast<int>(random() % 40); n > 0; --n) {
      out += pieces[random() % std::size(pieces)];
    }
    return out;
  };
  Collection c("thing");
  std::vector<std::string> texts;
  for (int i = 0; i < 2600; ++i) {
    texts.push_back(text());
    ASSERT_TRUE(c.append({{"id", "t" + std::to_string(i)}, {"body", texts.back()}}).ok());
  }
  auto check = [&] {
    for (int q = 0; q < 60; ++q) {
      // Texts of objects since replaced or removed stay in the list, so some queries are for text
      // no longer there, which a stale filter would still report.
      const std::string& from = texts[random() % texts.size()];
      std::string query = random() % 2 ? from : toLower(from);
      size_t at = random() % query.size();
      query = query.substr(at, 1 + random() % 12);
      if (q % 3 == 0) query += " " + toLower(texts[random() % texts.size()]).substr(0, 3);
      // The cuts count bytes and may split a character such as É, which takes two; such queries
      // are skipped.
      if (!isValidUTF8(query)) continue;
      EXPECT_EQ(search(c, query), naiveSearch(c, query)) << query;
    }
  };
  check();
  for (int i = 0; i < 300; ++i) {
    size_t position = random() % c.size();
    texts.push_back(text());
    ASSERT_TRUE(
        c.replace(position, {{"id", "r" + std::to_string(i)}, {"body", texts.back()}}).ok());
    // Six objects go this way, at i = 0, 50 and so on up to 250, and each removal shifts the
    // positions after it.
    if (i % 50 == 0) c.remove(random() % c.size());
  }
  check();
}

// The search filter made a part at a time, as between calls, with objects
// added, changed and removed between the parts (before the part made so far,
// inside it and after it); searches made while it is half made finish it.
// Search agrees with the rule throughout.
TEST(Collection, SearchAgreesWhileItsFilterIsMadeInParts) {
  std::mt19937 random(41);
  const char* words[] = {"alpha", "beta", "gamma", "Delta", "omega", "zeta", "theta", "kappa"};
  auto text = [&] {
    std::string out;
    for (int n = 1 + static_cast<int>(random() % 6); n > 0; --n) {
      out += std::string(words[random() % std::size(words)]) + std::to_string(random() % 300) + " ";
    }
    return out;
  };
  auto check = [&](const Collection& c) {
    // Terms match anywhere in the text: "alpha1" also finds alpha10 and alpha199, and "ta9" finds
    // beta9 as well as zeta9. "zzz" occurs in no text, so it must find nothing.
    for (const char* query : {"alpha1", "DELTA2 beta", "ta9", "omega299", "zzz", "kappa 7"}) {
      EXPECT_EQ(search(c, query), naiveSearch(c, query)) << query;
    }
  };
  for (int round = 0; round < 3; ++round) {
    Collection c("thing");
    int made = 0;
    for (; made < 5000; ++made) {
      ASSERT_TRUE(c.append({{"id", "t" + std::to_string(made)}, {"body", text()}}).ok());
    }
    int parts = 0;
    // prepareSearch gives false while there is more to make. The random amount makes the parts end
    // at other places in each round.
    while (!c.prepareSearch(1 + random() % 700)) {
      ++parts;
      // From none to three changes are made between two parts.
      for (int k = random() % 4; k > 0; --k) {
        switch (random() % 3) {
          case 0:
            ASSERT_TRUE(c.append({{"id", "t" + std::to_string(made++)}, {"body", text()}}).ok());
            break;
          case 1:
            ASSERT_TRUE(c.replace(random() % c.size(),
                                  {{"id", "r" + std::to_string(made++)}, {"body", text()}})
                            .ok());
            break;
          default:
            c.remove(random() % c.size());
        }
      }
      // One round searches while the filter is half made.
      if (round == 2 && parts == 4) break;
    }
    // In the round left half made, these searches have to finish the filter themselves. That is
    // why prepareSearch then reports it ready at once, even when asked for the smallest part.
    check(c);
    EXPECT_TRUE(c.prepareSearch(1));
  }
}

TEST(Collection, ObjectsReadOnUseStayRight) {
  struct Case {
    const char* name;
    std::function<void(Collection&)> change;
    const char* wantTitle;
    bool changed;
    // The identifier of the row in the store, which stays "a" even where the object's own becomes
    // "z": until a save writes the row, it is still stored under the old one.
    const char* rowID;
  } cases[] = {
      {"untouched", [](Collection&) {}, "A", false, "a"},
      {"changed before first read",
       [](Collection& c) { ASSERT_TRUE(c.replace(0, json(R"({"id":"a","title":"B"})")).ok()); },
       "B", true, "a"},
      {"read by a search, then changed",
       [](Collection& c) {
         // The query finds the key name, since search covers the whole JSON text and not only the
         // values.
         EXPECT_EQ(search(c, "title").size(), 1u);
         ASSERT_TRUE(c.replace(0, json(R"({"id":"a","title":"C"})")).ok());
       },
       "C", true, "a"},
      {"identifier changed",
       [](Collection& c) { ASSERT_TRUE(c.replace(0, json(R"({"id":"z","title":"D"})")).ok()); },
       "D", true, "a"},
      {"read, dropped, read again",
       [](Collection& c) {
         EXPECT_EQ(c.at(0)["title"], "A");
         // Drops the parsed form, so the checks below have to read the object from its text again.
         c.dropParsed();
       },
       "A", false, "a"},
      {"changed, then the change given up",
       [](Collection& c) {
         ASSERT_TRUE(c.replace(0, json(R"({"id":"z","title":"E"})")).ok());
         // The stored text is prepared anew and takes the slot's place, which also brings back the
         // identifier "a" and clears the changed mark.
         c.discardChange(0);
       },
       "A", false, "a"},
  };
  for (const Case& t : cases) {
    Collection c("record");
    // Loaded rather than appended, so the object starts unchanged and has a stored row to go back
    // to.
    loadRows(c, {{R"({"id":"a","title":"A"})", "a"}});
    t.change(c);
    EXPECT_EQ(c.at(0)["title"], t.wantTitle) << t.name;
    EXPECT_EQ(c.isChanged(0), t.changed) << t.name;
    EXPECT_EQ(c.row(0).id, t.rowID) << t.name;
    EXPECT_EQ(c.text(0), toJSON(c.at(0))) << t.name;
    std::string id = argString(c.at(0), "id");
    EXPECT_EQ(c.findID(id), std::optional<size_t>(0)) << t.name;
    EXPECT_EQ(search(c, toLower(argString(c.at(0), "title"))).size(), 1u) << t.name;
  }
}

TEST(Collection, KeysOfLongTextsStandWhereShortTextsKeepThem) {
  // A slot notes where its keys stand in 16 bits for texts up to 64 KiB, and
  // apart for longer ones: keys before, across and after that bound, in
  // objects loaded and made, and in one replaced by a short one.
  for (size_t bodyLength :
       {size_t{10}, size_t{65400}, size_t{65500}, size_t{65600}, size_t{70000}}) {
    SCOPED_TRACE(bodyLength);
    std::string body(bodyLength, 'b');
    Object object = json(R"({"id":"x1","kind":"decision","status":"active","tags":["t"]})");
    // With keys in sorted order the body comes first and its length moves all the others. For
    // 65500 bytes, the id entry starts at 65511, kind at 65521 and status at 65539, so the bound
    // of 65536 falls inside the kind entry. With 65400 the whole text stays below it, and with
    // 65600 every key after the body lies beyond.
    object["body"] = body;
    object["title"] = "Long " + std::to_string(bodyLength);
    std::string text = toJSON(object);
    Collection loaded("record"), made("record");
    loadRows(loaded, {{text, "x1"}});
    ASSERT_TRUE(made.append(object).ok());
    for (Collection* c : {&loaded, &made}) {
      EXPECT_EQ(c->text(0), text);
      EXPECT_EQ(c->findID("x1"), std::optional<size_t>(0));
      EXPECT_EQ(c->keyText(0, TopLevelKey::kKind), "decision");
      EXPECT_EQ(c->keyText(0, TopLevelKey::kStatus), "active");
      // valueText gives the JSON text with its brackets or quotes, while keyText gives the bare
      // text.
      EXPECT_EQ(c->valueText(0, TopLevelValue::kTags), std::optional<std::string_view>("[\"t\"]"));
      EXPECT_EQ(c->valueText(0, TopLevelValue::kBody), "\"" + body + "\"");
      EXPECT_EQ(c->countLacking({TopLevelValue::kSummary}), 1u);
      EXPECT_EQ(search(*c, "long " + std::to_string(bodyLength)).size(), 1u);
      // The short object must not be read with places noted for the long one, so its kind,
      // identifier and missing body are checked again.
      ASSERT_TRUE(c->replace(0, json(R"({"id":"x2","kind":"issue","status":"draft"})")).ok());
      EXPECT_EQ(c->keyText(0, TopLevelKey::kKind), "issue");
      EXPECT_EQ(c->findID("x2"), std::optional<size_t>(0));
      EXPECT_EQ(c->countLacking({TopLevelValue::kBody}), 1u);
    }
  }
}

TEST(Collection, RowsWrittenByHandReadAsTheWriterWouldWriteThem) {
  // In turn: spaces and another key order, an escaped letter that needs no escape, and numbers, a
  // slash and nesting spelled in ways a writer may not choose.
  const char* spellings[] = {
      R"({ "title" : "T", "id" : "h1" })",
      R"({"id":"h1","title":"\u0054"})",
      R"({"id":"h1","title":"T","n":1.0E2,"z":-0.0,"deep":[[[{"a":"\/"}]]]})",
  };
  for (const char* text : spellings) {
    Collection c("record");
    loadRows(c, {{text, "h1"}});
    EXPECT_EQ(c.text(0), toJSON(*parseJSON(text))) << text;
    EXPECT_EQ(c.countLacking({TopLevelValue::kBody}), 1u) << text;
    EXPECT_EQ(c.countLacking({TopLevelValue::kSummary}), 1u) << text;
    EXPECT_EQ(c.findID("h1"), std::optional<size_t>(0)) << text;
    EXPECT_EQ(c.row(0).id, "h1");
  }
  // Valid JSON that is no object gets a message of its own; broken JSON only has to be refused.
  EXPECT_EQ(prepareStored("[1]", "x").message(), "data is not a JSON object");
  EXPECT_FALSE(prepareStored("{", "x").ok());
  // A row stored under another identifier than its object's keeps its row.
  Collection c("record");
  // No object has the identifier "outer", so findRow cannot get there through findID and has to
  // walk the slots.
  loadRows(c, {{R"({"id":"inner"})", "outer"}});
  EXPECT_EQ(c.row(0).id, "outer");
  EXPECT_EQ(c.findRow("outer"), std::optional<size_t>(0));
}

TEST(Collection, ALargeLoadOnTwoThreadsReadsAsOneThreadDoes) {
  // Canonical rows in the main, and among them every kind the second thread
  // leaves to the first: other spellings, an identifier that is no plain
  // text, a row under another identifier, and rows that cannot be read.
  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<size_t> wantUnreadable;
  for (int i = 0; i < 5000; ++i) {
    std::string id = "r" + std::to_string(i);
    std::string text = R"({"body":"b )" + std::to_string(i) + R"(","id":")" + id +
                       R"(","tags":["t"],"title":"Ünïcode )" + std::to_string(i % 7) + "\"}";
    // Each case comes up 20 times in 5000 rows, so 40 rows are unreadable and 4960 are kept.
    switch (i % 251) {
      case 3:
        text = R"({ "id" : ")" + id + R"(", "title" : "spaced" })";
        break;
      case 5:
        text = R"({"id":")" + id + R"(\u0041","title":"escaped id"})";
        break;
      case 7:
        // The text was made above and keeps the old identifier, so the row "otherr7" holds the
        // object "r7".
        id = "other" + id;
        break;
      case 11:
        // The place counts all rows given, including unreadable ones before it, as
        // UnreadableRow::row does.
        text = "[1]", wantUnreadable.push_back(i);
        break;
      case 13:
        text = R"({"id":)", wantUnreadable.push_back(i);
        break;
    }
    rows.emplace_back(text, id);
  }
  Collection one("record"), two("record");
  EXPECT_EQ(loadRows(one, rows), wantUnreadable);
  // The expected number alone picks the two-thread path. The 5000 rows make four full batches of
  // 1024, and the remaining 904 are handed over when the load ends.
  EXPECT_EQ(loadRows(two, rows, size_t{1} << 20), wantUnreadable);
  ASSERT_EQ(two.size(), one.size());
  ASSERT_EQ(one.size(), rows.size() - wantUnreadable.size());
  for (size_t i = 0; i < one.size(); ++i) {
    ASSERT_EQ(two.text(i), one.text(i)) << i;
    ASSERT_EQ(two.row(i).id, one.row(i).id) << i;
    ASSERT_EQ(two.findRow(one.row(i).id), std::optional<size_t>(i)) << i;
  }
  EXPECT_EQ(two.countLacking({TopLevelValue::kBody}), one.countLacking({TopLevelValue::kBody}));
  EXPECT_EQ(search(two, "ünïcode 3"), search(one, "ünïcode 3"));
  EXPECT_EQ(search(two, "escaped"), naiveSearch(one, "escaped"));
  // Canonical rows only: the second thread indexes them as it makes them.
  std::vector<std::pair<std::string, std::string>> canonical;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Rows with remainder 7 stay in: their texts are spelled like the rest, and findRow below
    // still meets row identifiers that differ from the objects' own.
    if (i % 251 != 3 && i % 251 != 5 && i % 251 != 11 && i % 251 != 13)
      canonical.push_back(rows[i]);
  }
  EXPECT_EQ(loadRows(one, canonical), std::vector<size_t>{});
  EXPECT_EQ(loadRows(two, canonical, size_t{1} << 20), std::vector<size_t>{});
  ASSERT_EQ(two.size(), canonical.size());
  for (size_t i = 0; i < two.size(); ++i) {
    std::string id = argString(one.at(i), "id");
    ASSERT_EQ(two.findID(id), one.findID(id)) << i;
    ASSERT_EQ(two.findRow(canonical[i].second), std::optional<size_t>(i)) << i;
  }
  EXPECT_EQ(two.countLacking({TopLevelValue::kSummary}),
            one.countLacking({TopLevelValue::kSummary}));
  // A load on two threads that is cleared before it ends leaves nothing.
  two.clear();
  two.beginLoad(size_t{1} << 20);
  two.loadRow(rows[0].first, rows[0].second);
  // No endLoad has run, so the second thread may still be working. clear() drops the loader first,
  // which waits for that thread, and only then empties the slots it writes to.
  two.clear();
  EXPECT_EQ(two.size(), 0u);
}

TEST(Collection, RefusesWhatTheStoreCannotKeep) {
  Collection c("record");
  ASSERT_TRUE(c.append(json(R"({"id":"r1"})")).ok());
  // The lists nest 1100 levels, which is just allowed, and the object around them adds the one
  // that is too many. The parser is given the same limit so that it accepts the body.
  std::string deep = std::string(kMaxStoredDepth, '[') + std::string(kMaxStoredDepth, ']');
  Object tooDeep = {{"id", "r2"}, {"body", *parseJSON(deep, kMaxStoredDepth)}};
  EXPECT_EQ(c.append(tooDeep).message(),
            "record nested too deeply to store: r2 nests 1101 levels, more than 1100");
  // Each < is written as a six-byte escape: 67108864 / 6 + 1 is 11184811 characters, or 67108866
  // bytes, just over the limit, while the unescaped body is far below it.
  Object big = {{"id", "r3"}, {"body", std::string(kMaxStoredObjectBytes / 6 + 1, '<')}};
  std::string message = c.replace(0, big).message();
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the message.
  EXPECT_EQ(message.rfind("record too large to store: r3 takes ", 0), 0u) << message;
  EXPECT_NE(message.find("bytes as JSON text, more than 67108864"), std::string::npos);
  // Neither refusal may leave a trace: the first object still stands, and the only change noted is
  // its own append.
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.at(0)["id"], "r1");
  EXPECT_EQ(c.changed().size(), 1u);
}

}  // namespace
}  // namespace sorrel
