/*
 * Checks the validation rules directly and the create, validate, list and get tools by name,
 * comparing both the answers and what reaches the database. Tests based on the fixture begin with
 * execution off and an empty action collection. Calling open rebuilds the app on the same data,
 * which is how a restart is imitated.
 */
#include "actions/action_definitions.h"

#include <gtest/gtest.h>

#include "server/tool_call_fixture.h"

namespace sorrel::action_testing {
namespace {

// Compares complete lists, so a finding that is missing, extra or out of order fails the case.
TEST(ValidateAction, RulesInOrder) {
  struct Case {
    const char* action;
    std::vector<std::string> findings;
  };
  // An empty title counts as missing, while the number 7 is accepted as an id. A script action is
  // satisfied by either a script or a command, but a command action accepts only a command.
  std::vector<Case> cases = {
      {"{}", {"id, name, or title is required"}},
      {R"({"title":""})", {"id, name, or title is required"}},
      {R"({"name":"n"})", {}},
      {R"({"id":7})", {}},
      {R"({"title":"t","type":"command"})", {"command action requires command"}},
      {R"({"title":"t","type":"command","command":"ls"})", {}},
      {R"({"title":"t","type":"script"})", {"script action requires script or command"}},
      {R"({"title":"t","type":"script","command":"bash"})", {}},
      {R"({"title":"t","type":"script","script":"echo"})", {}},
      {R"({"title":"t","type":"Command"})", {"type should be manual, command, or script in v1"}},
      {R"({"type":"job"})",
       {"id, name, or title is required", "type should be manual, command, or script in v1"}},
      {R"({"title":"t","type":""})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateAction(*parseJSON(c.action)), c.findings) << c.action;
  }
}

class ActionDefinitions : public ToolCallTest {};

TEST_F(ActionDefinitions, CreateFillsDefaultsAndSurvivesARestart) {
  Value made = ok("create_action");
  std::string id = made["id"];
  EXPECT_EQ(id.rfind("action_", 0), 0u) << id;
  // With neither name nor title given, the title falls back to the generated id, and the body then
  // falls back to that title.
  EXPECT_EQ(made["title"], id);
  EXPECT_EQ(made["body"], id);
  EXPECT_EQ(made["type"], "manual");
  EXPECT_EQ(made["kind"], "action");
  EXPECT_EQ(made["status"], "active");
  EXPECT_EQ(made["workspace"], "local-agent");
  EXPECT_EQ(made["scope"], "workspace:local-agent");
  EXPECT_FALSE(made.contains("risk"));

  Value named = ok("create_action", R"({"action":{"name":"deploy","summary":"S","extra":[1]}})");
  EXPECT_EQ(named["title"], "deploy");
  EXPECT_EQ(named["body"], "S");
  EXPECT_EQ(named["extra"], Value::array({1}));

  // The app is rebuilt from the database, so finding two actions shows that create_action saved
  // both of them.
  open(false);
  ASSERT_EQ(app->state.actions.size(), 2u);
  EXPECT_EQ(rowsByID("actions").at(id)["title"], id);
  // "deploy" is the name, not the id. Comparing the whole object also shows that the unknown key
  // extra survives storage.
  EXPECT_EQ(ok("get_action", R"({"id":"deploy"})"), named);
}

// An action argument that is empty or not an object makes the whole argument object the action.
// The action key itself is then stored along with the rest.
TEST_F(ActionDefinitions, CreateTakesTheWholeArgumentsWhenActionIsEmpty) {
  Value made = ok("create_action", R"({"action":{},"title":"T","description":"D"})");
  EXPECT_EQ(made["action"], emptyObject());
  EXPECT_EQ(made["title"], "T");
  EXPECT_EQ(made["body"], "D");
  Value notObject = ok("create_action", R"({"action":"x","name":"N"})");
  EXPECT_EQ(notObject["action"], "x");
  EXPECT_EQ(notObject["title"], "N");
}

TEST_F(ActionDefinitions, CreateRefusesInvalidAndDuplicateActionsAndStoresNothing) {
  struct Case {
    const char* arguments;
    const char* error;
  };
  // Stores the one action whose id the later cases collide with. It also shows that a script
  // action may have only a command.
  ok("create_action", R"({"id":"a1","type":"script","command":"bash"})");
  // The first two cases give no id, name or title, yet that rule is not reported, because
  // create_action assigns an id before it validates. The last two reach the duplicate check
  // through the flat and the nested form.
  std::vector<Case> cases = {
      {R"({"type":"script"})", "invalid action: script action requires script or command"},
      {R"({"type":"Command"})", "invalid action: type should be manual, command, or script in v1"},
      {R"({"type":"command","title":"x"})", "invalid action: command action requires command"},
      {R"({"id":"a1"})", "action already exists: a1"},
      {R"({"action":{"id":"a1","title":"other"}})", "action already exists: a1"},
  };
  for (const Case& c : cases) EXPECT_EQ(error("create_action", c.arguments), c.error);
  // Both the collection in memory and the table must still hold only a1.
  EXPECT_EQ(app->state.actions.size(), 1u);
  EXPECT_EQ(rowsByID("actions").size(), 1u);
  // Identifiers compare byte for byte.
  ok("create_action", R"({"id":"A1"})");
}

TEST_F(ActionDefinitions, ValidateReportsWithoutStoring) {
  // Unlike create_action, validation assigns no id, so a call without arguments is invalid.
  EXPECT_EQ(ok("validate_action"),
            json(R"({"valid":false,"findings":["id, name, or title is required"]})"));
  EXPECT_EQ(ok("validate_action", R"({"title":"t"})"), json(R"({"valid":true,"findings":null})"));
  EXPECT_EQ(ok("validate_action", R"({"action":{"title":"t","type":"command"}})"),
            json(R"({"valid":false,"findings":["command action requires command"]})"));
  EXPECT_EQ(app->state.actions.size(), 0u);
}

TEST_F(ActionDefinitions, ListSearchesAndLimits) {
  // 205 actions are enough to exceed the upper limit of 200. Even numbers from 0 to 204 give 103
  // titled "Build Docs", and the odd ones give 102 titled "deploy".
  for (int i = 0; i < 205; ++i) {
    EXPECT_TRUE(app->state.actions
                    .append({{"id", "a" + std::to_string(i)},
                             {"title", i % 2 == 0 ? "Build Docs" : "deploy"}})
                    .ok());
  }
  ASSERT_TRUE(app->save().ok());
  struct Case {
    const char* arguments;
    size_t count;
  };
  // A limit of 0 or an unreadable one gives the default 40, 500 is cut to 200, and 2.9 drops its
  // fraction. "docs build" finds "Build Docs", so neither word order nor case matters.
  std::vector<Case> cases = {
      {"{}", 40},
      {R"({"limit":0})", 40},
      {R"({"limit":500})", 200},
      {R"({"limit":"x"})", 40},
      {R"({"limit":2.9})", 2},
      {R"({"limit":"3"})", 3},
      {R"({"q":"docs build","limit":200})", 103},
      {R"({"query":"DEPLOY","limit":200})", 102},
      {R"({"task":"nothing-like-this"})", 0},
  };
  for (const Case& c : cases) {
    Value listed = ok("list_actions", c.arguments);
    EXPECT_EQ(listed["actions"].size(), c.count) << c.arguments;
    EXPECT_TRUE(listed["actions"].is_array());
    EXPECT_EQ(listed["execution_enabled"], false);
    EXPECT_FALSE(listed.contains("count"));
  }
  EXPECT_EQ(ok("list_actions", R"({"limit":1})")["actions"][0]["id"], "a0");
  // a1 is the first odd entry, so the search keeps collection order.
  EXPECT_EQ(ok("find_actions", R"({"q":"deploy","limit":1})")["actions"][0]["id"], "a1");
  open(true);
  EXPECT_EQ(ok("list_triggers")["execution_enabled"], true);
}

TEST_F(ActionDefinitions, GetMatchesIdOrNameInCollectionOrder) {
  // The name of the first action equals the id of the second. Looking up "shared" returns the
  // first, so an id match gets no precedence over an earlier name match.
  put(app->state.actions, R"({"id":"first","name":"shared"})");
  put(app->state.actions, R"({"id":"shared","name":"second"})");
  EXPECT_EQ(ok("get_action", R"({"id":"shared"})")["id"], "first");
  EXPECT_EQ(ok("get_action", R"({"action_id":"second"})")["id"], "shared");
  // The empty id is skipped in favour of action_id.
  EXPECT_EQ(ok("describe_trigger", R"({"id":"","action_id":"first"})")["id"], "first");
  EXPECT_EQ(error("get_action", R"({"id":"Shared"})"), "action not found: Shared");
  EXPECT_EQ(error("get_action"), "action not found: ");
}

}  // namespace
}  // namespace sorrel::action_testing
