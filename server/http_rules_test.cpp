#include "server/http_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "format/json_text.h"
#include "server/http_listener.h"

namespace sorrel {
namespace {

TEST(HttpRules, OriginsOfThisMachineOnly) {
  struct Case {
    const char* origin;
    bool local;
  } cases[] = {
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"https://LOCALHOST:8443", true},
      {"http://127.0.0.1:38789", true},
      {"http://[::1]:38789", true},
      {"null", false},
      {"", false},
      {"http://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://localhost@evil.example", false},
      {"http://evil@localhost", false},
      {"http://127.0.0.2", false},
      {"http://[::2]", false},
      {"localhost", false},
      {"file://", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLocalOrigin(c.origin), c.local) << c.origin;
}

TEST(HttpRules, HostNamesOfThisMachineOnly) {
  struct Case {
    const char* host;
    const char* listenHost;
    bool local;
  } cases[] = {
      {"127.0.0.1:38789", "127.0.0.1", true},
      {"localhost:1", "127.0.0.1", true},
      {"LocalHost", "127.0.0.1", true},
      {"[::1]:38789", "127.0.0.1", true},
      {"evil.example:38789", "127.0.0.1", false},
      {"127.0.0.2:38789", "127.0.0.1", false},
      {"127.0.0.2:38789", "127.0.0.2", true},
      {"[::1]", "[::1]", true},
      {"::1", "[::1]", false},
      {"", "127.0.0.1", false},
      {"evil.example", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isLocalHost(c.host, c.listenHost), c.local) << c.host << " on " << c.listenHost;
  }
}

TEST(HttpRules, FirstJSONValueEndsWhereTheValueEnds) {
  struct Case {
    const char* text;
    const char* first;
  } cases[] = {
      {R"({"name":"x"} trailing text)", R"({"name":"x"})"},
      {R"( {"a":"}{"} {"b":1})", R"( {"a":"}{"})"},
      {R"({"a":"\"}"}x)", R"({"a":"\"}"})"},
      {R"([1,[2]] 3)", R"([1,[2]])"},
      {R"("text" more)", R"("text")"},
      {"null{}", "null"},
      {"12 13", "12"},
      {"  ", "  "},
      {R"({"open":)", R"({"open":)"},
  };
  for (const Case& c : cases) EXPECT_EQ(firstJSONValue(c.text), c.first) << c.text;
}

TEST(HttpRules, CallRequests) {
  auto plain = readCallRequest(R"({"name":"get_record","arguments":{"id":"r1"}} ignored)");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->name, "get_record");
  EXPECT_EQ(toJSON(plain->arguments), R"({"id":"r1"})");

  auto folded = readCallRequest(R"({"NAME":"runtime_status","Arguments":null,"other":1})");
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(folded->name, "runtime_status");
  EXPECT_EQ(toJSON(folded->arguments), "{}");

  auto nothing = readCallRequest("null");
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing->name, "");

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
    auto request = readCallRequest(c.body);
    ASSERT_FALSE(request.ok()) << c.body;
    EXPECT_EQ(request.message(), c.error);
  }
  auto empty = readCallRequest("");
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.message().find("end of input"), std::string::npos) << empty.message();
}

TEST(HttpListener, SplitsAddresses) {
  struct Case {
    const char* addr;
    const char* host;
    const char* port;
    const char* error;
  } cases[] = {
      {"127.0.0.1:38789", "127.0.0.1", "38789", ""},
      {":38789", "", "38789", ""},
      {"[::1]:80", "::1", "80", ""},
      {"localhost:", "localhost", "", ""},
      {"127.0.0.1", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"::1:80", "", "", "too many colons in address"},
  };
  for (const Case& c : cases) {
    std::string host, port;
    Status s = splitHostPort(c.addr, host, port);
    if (*c.error != '\0') {
      ASSERT_FALSE(s.ok()) << c.addr;
      EXPECT_EQ(s.message(), c.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.addr;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(HttpListener, ReportsWhetherItListensOnLoopback) {
  auto local = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(local.ok()) << local.message();
  EXPECT_TRUE(local->loopback);
  EXPECT_EQ(local->host, "127.0.0.1");
  close(local->fd);

  auto named = listenTCP("LOCALHOST:0");
  ASSERT_TRUE(named.ok()) << named.message();
  EXPECT_TRUE(named->loopback);
  EXPECT_EQ(named->host, "localhost");
  close(named->fd);

  auto all = listenTCP(":0");
  ASSERT_TRUE(all.ok()) << all.message();
  EXPECT_FALSE(all->loopback);
  close(all->fd);

  auto bad = listenTCP("127.0.0.1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "listen tcp 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace sorrel
