/*
 * Checks how a call request is read, from body text and from a parsed value. The text cases go
 * through readBody, which scans and reads in one step, and cover member names in another case,
 * null, wrong types and an empty body. The move test compares storage addresses instead of
 * contents, since a copy would have equal contents too.
 */
#include "server/call_request.h"

#include <gtest/gtest.h>

#include "format/json_text.h"

namespace sorrel {
namespace {

// Reads a body as the gateway does: its first value, scanned once.
Result<CallRequest> readBody(std::string_view body) {
  return readCallBody(body, scanJSON(body, JSONExtent::kFirstValue));
}

TEST(CallRequest, ReadsTheFirstValueOfABody) {
  auto plain = readBody(R"({"name":"get_record","arguments":{"id":"r1"}} ignored)");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->name, "get_record");
  EXPECT_EQ(toJSON(plain->arguments), R"({"id":"r1"})");

  auto folded = readBody(R"({"NAME":"runtime_status","Arguments":null,"other":1})");
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(folded->name, "runtime_status");
  EXPECT_EQ(toJSON(folded->arguments), "{}");

  auto nothing = readBody("null");
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing->name, "");

  // The error must name the member at fault; an array around a valid request is refused, not
  // unwrapped.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"name":"x","arguments":[1]})", "cannot read arguments: not an object"},
      {R"({"name":"x","arguments":"a"})", "cannot read arguments: not an object"},
      {R"({"name":7})", "cannot read name: not a string"},
      {R"([{"name":"x"}])", "cannot read call request: not an object"},
  };
  for (const Case& c : cases) {
    auto request = readBody(c.body);
    ASSERT_FALSE(request.ok()) << c.body;
    EXPECT_EQ(request.message(), c.error);
  }
  auto empty = readBody("");
  ASSERT_FALSE(empty.ok());
  // Only part of the message is checked, as its wording is the parser's own.
  EXPECT_NE(empty.message().find("end of input"), std::string::npos) << empty.message();
}

TEST(CallRequest, MovesTheArgumentsOutOfTheRequest) {
  auto parsed = parseJSON(R"({"name":"submit_record","arguments":{"title":"T","tags":["a"]}})");
  ASSERT_TRUE(parsed.ok());
  // Taken before the read, while the list still belongs to the parsed value.
  const Value* held = &(*parsed)["arguments"]["tags"];
  const void* items = held->get_ptr<const Value::array_t*>()->data();
  auto request = readCallRequest(*parsed, "params");
  ASSERT_TRUE(request.ok());
  // The list's storage changed hands; nothing was copied.
  EXPECT_EQ(request->arguments["tags"].get_ptr<const Value::array_t*>()->data(), items);

  Value params = Value::array();
  EXPECT_EQ(readCallRequest(params, "params").message(), "cannot read params: not an object");
}

}  // namespace
}  // namespace sorrel
