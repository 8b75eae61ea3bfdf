// Reading the replies of tools/call requests in end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "format/json_text.h"
#include "format/value.h"

namespace sorrel::testing {

// The tool result carried by a tools/call reply; fails the test on an error reply.
inline Value toolResult(const std::string& reply) {
  auto parsed = parseJSON(reply);
  EXPECT_TRUE(parsed.ok()) << reply;
  if (!parsed.ok()) return Value();
  const Value* result = lookup(*parsed, "result");
  EXPECT_NE(result, nullptr) << reply;
  if (result == nullptr) return Value();
  auto inner = parseJSON((*result)["content"][0]["text"].get<std::string>());
  EXPECT_TRUE(inner.ok()) << reply;
  return inner.ok() ? *inner : Value();
}

// The error message of an error reply; checks the code a tool error gets.
inline std::string toolError(const std::string& reply) {
  auto parsed = parseJSON(reply);
  EXPECT_TRUE(parsed.ok()) << reply;
  if (!parsed.ok() || !parsed->contains("error")) {
    ADD_FAILURE() << "no error in " << reply;
    return "";
  }
  EXPECT_EQ((*parsed)["error"]["code"], -32000) << reply;
  return argString((*parsed)["error"], "message");
}

}  // namespace sorrel::testing
