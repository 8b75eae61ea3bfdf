// Drafting and reading capabilities: draft_capability, find_capabilities,
// get_capability and find_or_create_capability.
#include <gtest/gtest.h>

#include "format/json_text.h"
#include "server/tool_call_fixture.h"
#include "toolkit/capability_lookup.h"

namespace sorrel {
namespace {

// The handler's own constant has internal linkage in drafting.cpp, so this is a second copy. A
// change to the wording has to be made in both places or the find-or-create test fails.
constexpr char kDraftPurpose[] =
    "Draft local capability created by find_or_create_capability. Fill in inputs, steps, "
    "actions, constraints, and verification before promotion.";

class CapabilityDrafting : public ToolCallTest {};

// The call asks for an active procedure to show that the caller's status and kind are overwritten,
// while risk passes through untouched. With no purpose or summary given, the body falls through to
// the title.
TEST_F(CapabilityDrafting, DraftFillsTheModelAndIsStored) {
  Value c = ok("draft_capability",
               R"({"title":"Deploy","status":"active","kind":"procedure","risk":"high"})");
  std::string id = argString(c, "id");
  EXPECT_EQ(id.rfind("capability_", 0), 0u) << id;
  EXPECT_EQ(c["status"], "draft");
  EXPECT_EQ(c["kind"], "capability");
  EXPECT_EQ(c["version"], "0.1.0");
  EXPECT_EQ(c["body"], "Deploy");
  EXPECT_EQ(c["risk"], "high");
  EXPECT_EQ(c["workspace"], "local-agent");
  EXPECT_EQ(c["scope"], "workspace:local-agent");
  EXPECT_TRUE(isPresent(c, "created_at") && isPresent(c, "updated_at"));

  open();  // a restart reads it back from the database
  ASSERT_EQ(app->state.capabilities.size(), 1u);
  EXPECT_EQ(toJSON(app->state.capabilities.at(0)), toJSON(c));
  auto row = rows("capabilities").at(0);
  EXPECT_EQ(row["id"], id);
  EXPECT_EQ(row["status"], "draft");
  EXPECT_EQ(row["risk"], "high");
}

// The title is settled before the body, so a body without text of its own can borrow the title
// just filled in. Empty text counts as absent: with an empty title and purpose the title becomes
// the new identifier, and the body then passes over purpose and summary and takes that same
// identifier.
TEST_F(CapabilityDrafting, TitleAndBodyFallBacksInOrder) {
  struct Case {
    const char* arguments;
    const char* title;  // "<id>" for the new identifier
    const char* body;
  };
  const Case cases[] = {
      {R"({"name":"N","purpose":"P","summary":"S"})", "N", "P"},
      {R"({"title":"T","name":"N","summary":"S"})", "T", "S"},
      {R"({"title":"T","body":"B","purpose":"P"})", "T", "B"},
      {R"({"title":"","purpose":""})", "<id>", "<id>"},
      {R"({})", "<id>", "<id>"},
      {R"({"id":7,"version":"2.0.0"})", "7", "7"},
  };
  for (const Case& c : cases) {
    Value drafted = ok("draft_capability", c.arguments);
    std::string id = argString(drafted, "id");
    auto expected = [&](const char* text) { return std::string(text) == "<id>" ? id : text; };
    EXPECT_EQ(drafted["title"], expected(c.title)) << c.arguments;
    EXPECT_EQ(drafted["body"], expected(c.body)) << c.arguments;
  }
  // Each case adds one capability to the same store, so position 5 holds the sixth case, the one
  // that brings its own id and version. Reordering the table breaks these two checks.
  EXPECT_EQ(app->state.capabilities.at(5)["version"], "2.0.0");
  EXPECT_EQ(app->state.capabilities.at(5)["id"], 7) << "a numeric id stays a number";
}

// An object under "capability" stands in for the whole argument object. The outer summary is
// therefore not seen, and the body falls back to the inner title rather than to "outer".
TEST_F(CapabilityDrafting, CapabilityObjectReplacesTheArguments) {
  Value alone = ok("draft_capability", R"({"capability":{"title":"Inner"},"summary":"outer"})");
  EXPECT_EQ(alone["title"], "Inner");
  EXPECT_EQ(alone["body"], "Inner");
  EXPECT_FALSE(alone.contains("summary"));
  EXPECT_FALSE(alone.contains("capability"));

  // An empty object does not count as given, so the outer arguments become the draft. The empty
  // "capability" key then stays in it as an ordinary field.
  Value whole = ok("draft_capability", R"({"capability":{},"title":"Outer"})");
  EXPECT_EQ(whole["title"], "Outer");
  EXPECT_EQ(toJSON(whole["capability"]), "{}");
}

TEST_F(CapabilityDrafting, DuplicateIdentifierIsRefused) {
  draft(R"({"id":"cap-1","title":"First"})");
  EXPECT_EQ(error("draft_capability", R"({"id":"cap-1","title":"Second"})"),
            "capability already exists: cap-1");
  // The same refusal holds when the identifier comes from the nested object, because the check
  // runs on the object that will be drafted and not on the outer arguments.
  EXPECT_EQ(error("draft_capability", R"({"capability":{"id":"cap-1"}})"),
            "capability already exists: cap-1");
  EXPECT_EQ(app->state.capabilities.size(), 1u);
  // Byte for byte: another case is another identifier, and an artifact or a
  // record may hold the same one.
  draft(R"({"id":"CAP-1"})");
  put(app->state.artifacts, R"({"id":"shared"})");
  draft(R"({"id":"shared"})");
  // The three rows are cap-1, CAP-1 and the capability called shared. The artifact with that last
  // name lives in its own collection and is not counted.
  EXPECT_EQ(rows("capabilities").size(), 3u);
}

TEST_F(CapabilityDrafting, FindSearchesCapabilitiesThenCapabilityRecords) {
  draft(R"({"title":"Deploy service","tags":["ops"]})");
  draft(R"({"title":"Rotate keys"})");
  // The kind is written with a capital to show that it is compared without regard to case. The
  // second record also contains the searched word but is a note, so it must stay out of the
  // results.
  put(app->state.records, R"({"id":"rec-1","kind":"Capability","title":"Deploy by hand"})");
  put(app->state.records, R"({"id":"rec-2","kind":"note","title":"Deploy notes"})");

  Value found = ok("find_capabilities", R"({"task":"deploy"})");
  ASSERT_EQ(found["capabilities"].size(), 2u);
  EXPECT_EQ(found["capabilities"][0]["title"], "Deploy service");
  EXPECT_EQ(found["capabilities"][1]["id"], "rec-1");
  EXPECT_EQ(found["abilities"], found["capabilities"]);

  // An empty query matches everything on offer: the two drafts and rec-1 make three.
  EXPECT_EQ(ok("find_capabilities")["capabilities"].size(), 3u);
  // One word stands in the tags and the other in the title, and the case differs, yet the
  // capability is found.
  EXPECT_EQ(ok("find_capabilities", R"({"q":"OPS service"})")["capabilities"].size(), 1u);
  // A search without a hit answers with two empty arrays, not null or an error. There is no total
  // either, since no paging was asked for.
  EXPECT_EQ(toJSON(ok("find_capabilities", R"({"query":"nothing-like-this"})")),
            R"({"abilities":[],"capabilities":[]})");
  EXPECT_EQ(ok("find_abilities", R"({"task":"keys"})")["abilities"][0]["title"], "Rotate keys");
}

// The store holds 205 items, more than the largest page, so that the upper bound shows. Zero and
// negative limits fall back to 20, the text "9" is read as a number, and 500 is cut to 200.
TEST_F(CapabilityDrafting, FindLimits) {
  for (int i = 0; i < 205; ++i) {
    EXPECT_TRUE(app->state.capabilities.append({{"id", "c" + std::to_string(i)}}).ok());
  }
  struct Case {
    const char* arguments;
    size_t count;
  };
  for (Case c :
       {Case{"{}", 20}, Case{R"({"limit":0})", 20}, Case{R"({"limit":-3})", 20},
        Case{R"({"limit":7})", 7}, Case{R"({"limit":"9"})", 9}, Case{R"({"limit":500})", 200}}) {
    EXPECT_EQ(ok("find_capabilities", c.arguments)["capabilities"].size(), c.count) << c.arguments;
  }
}

TEST_F(CapabilityDrafting, GetMatchesIdOrNameAndCapabilityRecords) {
  // This item's name equals the identifier of the next one. The lookup walks the collection in
  // order and accepts either key, so asking for "later" stops here and never reaches the item
  // whose id it is.
  EXPECT_TRUE(
      app->state.capabilities.append({{"id", "a"}, {"name", "later"}, {"title", "A"}}).ok());
  EXPECT_TRUE(app->state.capabilities.append({{"id", "later"}, {"title", "B"}}).ok());
  // With neither key present, this item would be the one to turn up if an empty identifier matched
  // missing values. The calls with an empty or absent id below show that it does not.
  EXPECT_TRUE(app->state.capabilities.append({{"title", "no id, no name"}}).ok());
  EXPECT_TRUE(
      app->state.records.append({{"id", "rec-cap"}, {"kind", "CAPABILITY"}, {"title", "R"}}).ok());
  EXPECT_TRUE(app->state.records.append({{"id", "rec-note"}, {"kind", "note"}}).ok());

  EXPECT_EQ(ok("get_capability", R"({"id":"a"})")["title"], "A");
  EXPECT_EQ(ok("get_capability", R"({"id":"later"})")["title"], "A")
      << "an earlier name match wins over a later id";
  EXPECT_EQ(ok("get_ability", R"({"ability_id":"rec-cap"})")["title"], "R");
  EXPECT_EQ(ok("get_capability", R"({"capability_id":"a"})")["title"], "A");
  EXPECT_EQ(error("get_capability", R"({"id":"rec-note"})"), "capability not found: rec-note");
  EXPECT_EQ(error("get_capability"), "capability not found: ");
  EXPECT_EQ(error("get_capability", R"({"id":""})"), "capability not found: ");

  // The changing tools see only the capabilities collection.
  EXPECT_EQ(findCapability(*app, "rec-cap").message(), "capability not found: rec-cap");
  EXPECT_EQ(findCapability(*app, "").message(), "capability id is required");
  // Three capabilities plus the one record of kind CAPABILITY make four; the note is left out.
  EXPECT_EQ(capabilityItems(*app).size(), 4u);
}

TEST_F(CapabilityDrafting, FindOrCreateDraftsOnlyWhenNothingMatches) {
  // The store is still empty, so even an empty query, which matches everything, finds nothing and
  // a draft is made.
  Value made = ok("find_or_create_capability");
  EXPECT_EQ(made["created"], true);
  EXPECT_FALSE(made.contains("matches"));
  Value c = made["capability"];
  EXPECT_EQ(c["title"], "Untitled capability");
  EXPECT_EQ(c["purpose"], kDraftPurpose);
  EXPECT_EQ(c["body"], kDraftPurpose);
  EXPECT_EQ(toJSON(c["tags"]), R"(["capability"])");
  EXPECT_EQ(c["status"], "draft");
  EXPECT_EQ(c["version"], "0.1.0");

  // The same call now matches the draft from before, so it is returned instead of a second
  // untitled one.
  Value again = ok("sorrel.find_or_create_capability");
  EXPECT_EQ(again["created"], false);
  EXPECT_EQ(again["capability"], c);
  EXPECT_EQ(again["matches"].size(), 1u);

  // Only the query is carried over into a new draft.
  Value fresh = ok("find_or_create_capability",
                   R"({"task":"Bake bread","purpose":"mine","id":"chosen","status":"active"})");
  EXPECT_EQ(fresh["created"], true);
  EXPECT_EQ(fresh["capability"]["title"], "Bake bread");
  EXPECT_EQ(fresh["capability"]["purpose"], kDraftPurpose);
  EXPECT_NE(fresh["capability"]["id"], "chosen");
  EXPECT_EQ(ok("find_or_create_capability", R"({"name":"bread"})")["created"], false);
  // Four calls leave two capabilities: the first and the bread one were drafted, the other two
  // calls found existing items.
  EXPECT_EQ(app->state.capabilities.size(), 2u);
}

TEST_F(CapabilityDrafting, FindOrCreateReturnsTheFirstTenMatches) {
  // The raw string stops before the number, and the closing quote and brace follow it, which gives
  // titles from "lint step 0" to "lint step 11". Twelve matches are two more than the handler
  // returns.
  for (int i = 0; i < 12; ++i) draft(R"({"title":"lint step )" + std::to_string(i) + "\"}");
  Value found = ok("find_or_create_capability", R"({"q":"lint"})");
  EXPECT_EQ(found["created"], false);
  ASSERT_EQ(found["matches"].size(), 10u);
  EXPECT_EQ(found["matches"][0], found["capability"]);
  EXPECT_EQ(found["capability"]["title"], "lint step 0");
}

}  // namespace
}  // namespace sorrel
