/*
 * Tests the capability rules twice: directly on parsed objects, then through the
 * validate_capability tool, which wraps the findings in a result with a valid flag. The direct
 * cases fix the order and exact wording of the findings; the tool cases fix which object gets
 * checked.
 */
#include "capabilities/capability_model.h"

#include <gtest/gtest.h>

#include "format/json_text.h"
#include "server/tool_call_fixture.h"

namespace sorrel {
namespace {

// The texts are written out again here, so a changed wording in the validator fails these tests.
constexpr char kNeedsName[] = "id, title, or name is required";
constexpr char kNeedsBody[] = "purpose, body, or summary is required";
constexpr char kBadStatus[] =
    "status should be draft, testing, active, deprecated, superseded, or revoked";

TEST(ValidateCapability, RulesInOrder) {
  struct Case {
    const char* object;
    std::vector<std::string> findings;
  };
  // A value counts as given unless it is missing or empty text: the number 42 serves as an id and
  // false as a summary. An empty or null status reads as draft and gives no finding.
  const Case cases[] = {
      {"{}", {kNeedsName, kNeedsBody}},
      {R"({"status":"Active"})", {kNeedsName, kNeedsBody, kBadStatus}},
      {R"({"title":"t","body":"b","status":"Active"})", {kBadStatus}},
      {R"({"title":"t","body":"b","status":"retired"})", {kBadStatus}},
      {R"({"title":"t","body":"b","status":""})", {}},
      {R"({"title":"t","body":"b","status":null})", {}},
      {R"({"id":42,"summary":false})", {}},
      {R"({"name":"n","purpose":"p","status":"revoked"})", {}},
      {R"({"title":"","body":"b"})", {kNeedsName}},
      {R"({"title":"t","body":""})", {kNeedsBody}},
  };
  // The parse result is dereferenced unchecked, so each case must hold a valid JSON object.
  for (const Case& c : cases) {
    EXPECT_EQ(validateCapability(*parseJSON(c.object)), c.findings) << c.object;
  }
  for (const char* status : {"draft", "testing", "active", "deprecated", "superseded", "revoked"}) {
    Object o = {{"title", "t"}, {"body", "b"}, {"status", status}};
    EXPECT_TRUE(validateCapability(o).empty()) << status;
  }
}

using ValidateCapabilityTool = ToolCallTest;

TEST_F(ValidateCapabilityTool, ValidatesTheCapabilityObjectOrTheWholeArguments) {
  // When there is nothing to report, findings is null and not an empty list.
  EXPECT_EQ(toJSON(ok("validate_capability")), R"({"findings":[")" + std::string(kNeedsName) +
                                                   R"(",")" + kNeedsBody + R"("],"valid":false})");
  EXPECT_EQ(toJSON(ok("validate_capability", R"({"title":"t","purpose":"p"})")),
            R"({"findings":null,"valid":true})");
  // A non-empty capability object is checked alone, the other keys ignored.
  EXPECT_EQ(toJSON(ok("validate_capability", R"({"capability":{"name":"n"},"purpose":"p"})")),
            R"({"findings":[")" + std::string(kNeedsBody) + R"("],"valid":false})");
  // An empty one is an ordinary key of the whole argument object.
  EXPECT_EQ(toJSON(ok("validate_capability", R"({"capability":{},"title":"t","body":"b"})")),
            R"({"findings":null,"valid":true})");
  // Validation only reports; none of the calls above may have stored a capability.
  EXPECT_TRUE(app->state.capabilities.empty());
}

}  // namespace
}  // namespace sorrel
