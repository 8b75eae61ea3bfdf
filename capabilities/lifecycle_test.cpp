// Promotion, deprecation, superseding and governance of capabilities.
#include <gtest/gtest.h>

#include "format/json_text.h"
#include "server/tool_call_fixture.h"

namespace sorrel {
namespace {

constexpr char kGate[] = "promotion requires evidence_id, authorization, or reason";

class CapabilityLifecycle : public ToolCallTest {};

TEST_F(CapabilityLifecycle, PromotionGateComesFirst) {
  std::string id = draft(R"({"id":"cap","title":"T"})");
  // The cases with an unknown or absent id get the gate's error and not a lookup error, which
  // proves the order. The others show what does not count as a justification: an empty object,
  // text as authorization, empty text and null.
  for (const char* arguments :
       {R"({"id":"cap"})", R"({"id":"nope"})", R"({})", R"({"id":"cap","authorization":{}})",
        R"({"id":"cap","authorization":"yes"})", R"({"id":"cap","reason":""})",
        R"({"id":"cap","evidence_id":null,"evidence":""})"}) {
    EXPECT_EQ(error("promote_capability", arguments), kGate) << arguments;
  }
  EXPECT_EQ(app->state.capabilities.at(0)["status"], "draft");
  // With a reason the gate opens, and only now do the lookup's own errors come through.
  EXPECT_EQ(error("promote_capability", R"({"reason":"r"})"), "capability id is required");
  EXPECT_EQ(error("promote_capability", R"({"id":"nope","reason":"r"})"),
            "capability not found: nope");
}

TEST_F(CapabilityLifecycle, PromotionAppendsTransitions) {
  draft(R"({"id":"cap","title":"T"})");
  struct Case {
    const char* arguments;
    const char* from;
    const char* reason;
    const char* evidence;
  };
  // The cases run on one capability and build on each other: the first leaves draft, the later two
  // start from active. The last gives both evidence keys, and evidence_id wins.
  const Case cases[] = {
      {R"({"id":"cap","authorization":{"by":"me"}})", "draft", "", ""},
      {R"({"capability_id":"cap","evidence":"ev-2"})", "active", "", "ev-2"},
      {R"({"record_id":"cap","evidence_id":"ev-1","evidence":"ev-2","reason":"why"})", "active",
       "why", "ev-1"},
  };
  for (const Case& c : cases) {
    Value promoted = ok("promote_capability", c.arguments);
    EXPECT_EQ(promoted["status"], "active");
    Value entry = promoted["transitions"].back();
    EXPECT_EQ(entry["from"], c.from) << c.arguments;
    EXPECT_EQ(entry["to"], "active");
    EXPECT_EQ(entry["reason"], c.reason) << c.arguments;
    EXPECT_EQ(entry["evidence_id"], c.evidence) << c.arguments;
    EXPECT_EQ(entry["at"], promoted["promoted_at"]);
    // The five keys are at, evidence_id, from, reason and to. Those without a value are still
    // written, as empty text.
    EXPECT_EQ(entry.size(), 5u);
    EXPECT_EQ(promoted["updated_at"], promoted["promoted_at"]);
    EXPECT_FALSE(promoted.contains("authorization")) << "the authorization is not stored";
  }
  // The new variable hides the fixture's method of the same name even within its own initializer,
  // so the call has to go through this.
  Object stored = this->stored("capabilities").at(0);
  EXPECT_EQ(stored["transitions"].size(), 3u);
}

TEST_F(CapabilityLifecycle, PromotionReplacesTransitionsThatAreNoList) {
  // Appended directly, because drafting would set a status. Without one, the transition's starting
  // point is empty, and the text under "transitions" gives way to a list of one entry.
  EXPECT_TRUE(app->state.capabilities
                  .append(json(R"({"id":"odd","transitions":"text","title":"T","body":"B"})"))
                  .ok());
  Value promoted = ok("sorrel.approve_capability", R"({"id":"odd","reason":"r"})");
  ASSERT_EQ(promoted["transitions"].size(), 1u);
  EXPECT_EQ(promoted["transitions"][0]["from"], "");
}

TEST_F(CapabilityLifecycle, DeprecationAndLaterPromotionKeepEachOthersKeys) {
  draft(R"({"id":"cap","title":"T"})");
  Value first = ok("deprecate_capability", R"({"id":"cap","reason":"old"})");
  EXPECT_EQ(first["status"], "deprecated");
  EXPECT_EQ(first["deprecation_reason"], "old");
  EXPECT_EQ(first["deprecated_at"], first["updated_at"]);
  // Leaving out the reason does not keep the old one: "old" is replaced by empty text.
  Value second = ok("deprecate_capability", R"({"capability_id":"cap"})");
  EXPECT_EQ(second["deprecation_reason"], "");
  EXPECT_FALSE(second.contains("transitions"));
  Value promoted = ok("promote_capability", R"({"id":"cap","reason":"back"})");
  // The first transition appears only with the promotion, and it records the deprecated status it
  // started from. The deprecation keys stay as a trace, since promoting does not clear them.
  EXPECT_EQ(promoted["transitions"][0]["from"], "deprecated");
  EXPECT_EQ(promoted["deprecation_reason"], "");
  EXPECT_TRUE(promoted.contains("deprecated_at"));
  EXPECT_EQ(error("deprecate_capability"), "capability id is required");
  EXPECT_EQ(error("deprecate_capability", R"({"id":"x"})"), "capability not found: x");
}

TEST_F(CapabilityLifecycle, SupersedeWithAnIdentifierOrADraftedSuccessor) {
  draft(R"({"id":"old","title":"Old"})");
  // The replacement is recorded as given; no capability called "nowhere" exists in the store.
  Value named = ok("supersede_capability", R"({"id":"old","replacement_id":"nowhere"})");
  EXPECT_EQ(named["successor_id"], "nowhere");
  EXPECT_EQ(named["capability"]["status"], "superseded");
  EXPECT_EQ(named["capability"]["superseded_by"], "nowhere");

  // The successor object beats the identifier next to it, and its status of active is turned into
  // draft, as for any drafted capability. The capability was already superseded above, which does
  // not stop a second call from replacing the link.
  Value drafted = ok("supersede_capability",
                     R"({"capability_id":"old","successor_id":"ignored",
                         "successor":{"title":"New","status":"active"}})");
  std::string successor = argString(drafted, "successor_id");
  EXPECT_EQ(successor.rfind("capability_", 0), 0u) << successor;
  EXPECT_EQ(drafted["capability"]["superseded_by"], successor);
  ASSERT_EQ(app->state.capabilities.size(), 2u);
  Value made = app->state.capabilities.at(1);
  EXPECT_EQ(made["id"], successor);
  EXPECT_EQ(made["title"], "New");
  EXPECT_EQ(made["status"], "draft");
  // The link runs one way: the old capability names its successor, but the successor does not name
  // what it replaces.
  EXPECT_FALSE(made.contains("supersedes"));
  auto stored = this->stored("capabilities");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["superseded_by"], successor);
}

TEST_F(CapabilityLifecycle, SupersedeErrors) {
  draft(R"({"id":"old","title":"Old"})");
  draft(R"({"id":"taken","title":"Taken"})");
  struct Case {
    const char* arguments;
    const char* error;
  };
  // The unknown id is reported although its successor is unusable too, because the lookup runs
  // first. An empty successor object counts as none, and a successor with a taken identifier is
  // refused while drafting.
  for (Case c : {
           Case{R"({"successor_id":"x"})", "capability id is required"},
           Case{R"({"id":"nope","successor":{}})", "capability not found: nope"},
           Case{R"({"id":"old"})", "successor or successor_id is required"},
           Case{R"({"id":"old","successor":{}})", "successor or successor_id is required"},
           Case{R"({"id":"old","successor":{"id":"taken"}})", "capability already exists: taken"},
       }) {
    EXPECT_EQ(error("supersede_capability", c.arguments), c.error) << c.arguments;
  }
  // None of the refused calls drafted a successor or touched the old capability.
  EXPECT_EQ(app->state.capabilities.size(), 2u);
  EXPECT_EQ(app->state.capabilities.at(0)["status"], "draft");
}

TEST_F(CapabilityLifecycle, Governance) {
  draft(R"({"id":"fresh","title":"T"})");
  // With nothing to report, findings is null and not an empty list.
  EXPECT_EQ(toJSON(ok("govern_capability", R"({"id":"fresh"})")),
            R"({"findings":null,"valid":true})");
  // Promotion does not ask for actions, so this succeeds and leaves an active capability that
  // governance then objects to.
  ok("promote_capability", R"({"id":"fresh","reason":"ok"})");
  const char* noActions = R"({"findings":["active capability has no actions"],"valid":false})";
  EXPECT_EQ(toJSON(ok("govern_capability", R"({"capability_id":"fresh"})")), noActions);

  struct Case {
    const char* capability;
    const char* result;
  };
  const char* valid = R"({"findings":null,"valid":true})";
  // The near misses matter here. An empty text under action_ids still counts as an entry, while an
  // empty list does not, and an action that is not an object is passed over. "Active" with a
  // capital fails validation but is not equal to "active", so it yields one finding and not two.
  for (Case c : {
           Case{R"({"status":"active","title":"t","body":"b","action_ids":["a1"]})", valid},
           Case{R"({"status":"active","title":"t","body":"b","action_ids":""})", valid},
           Case{R"({"status":"active","title":"t","body":"b","actions":[{"id":"x"}]})", valid},
           Case{R"({"status":"active","title":"t","body":"b","actions":["x"]})", noActions},
           Case{R"({"status":"active","title":"t","body":"b","action_ids":[]})", noActions},
           Case{R"({"title":"t","body":"b"})", valid},
           Case{R"({"status":"Active","title":"t","body":"b"})",
                R"({"findings":["status should be draft, testing, active, deprecated, )"
                R"(superseded, or revoked"],"valid":false})"},
       }) {
    // The id names the stored capability, which is active without actions. The valid results thus
    // prove that the object in the call is judged in its place.
    Object args = {{"capability", json(c.capability)}, {"id", "fresh"}};
    EXPECT_EQ(toJSON(ok("govern_capability", toJSON(args))), c.result) << c.capability;
  }
  // An empty object does not count as given, so the handler turns to the identifier, which is
  // missing.
  EXPECT_EQ(error("govern_capability", R"({"capability":{}})"), "capability id is required");
  EXPECT_EQ(error("govern_capability", R"({"id":"x"})"), "capability not found: x");
}

}  // namespace
}  // namespace sorrel
