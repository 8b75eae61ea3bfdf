// Helpers for tests that run several sorrel processes on one workspace: one
// way to call a tool on any of them, and the whole view a process gives of
// the workspace through its listing tools.
#pragma once

#include <sys/resource.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "format/json_text.h"
#include "format/result.h"
#include "format/value.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/http_client.h"

namespace sorrel::testing {

// A process serving the workspace: `sorrel mcp` over its pipes or `sorrel
// serve` over HTTP. Calls answer the tool's result or its error text.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Value> call(const std::string& tool, const std::string& argumentsJSON) = 0;
  virtual pid_t pid() const = 0;
};

class MCPClient : public Client {
 public:
  // `more` adds flags after the root's (a workspace, a database).
  explicit MCPClient(const std::string& root, const std::vector<std::string>& more = {})
      : server_(args(root, more)) {}
  Result<Value> call(const std::string& tool, const std::string& argumentsJSON) override {
    std::string reply = server_.call(tool, argumentsJSON);
    auto parsed = parseJSON(reply);
    if (!parsed.ok() || !parsed->is_object()) return fail("not a reply: " + reply);
    if (!parsed->contains("result")) return fail(argString((*parsed)["error"], "message"));
    return parseJSON((*parsed)["result"]["content"][0]["text"].get<std::string>());
  }
  pid_t pid() const override { return server_.pid(); }
  Server& server() { return server_; }

 private:
  static std::vector<std::string> args(const std::string& root,
                                       const std::vector<std::string>& more) {
    std::vector<std::string> all = {"mcp", "-root", root};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  Server server_;
};

class GatewayClient : public Client {
 public:
  explicit GatewayClient(const std::string& root)
      : port_(freePort()),
        server_({"serve", "-root", root, "-addr", "127.0.0.1:" + std::to_string(port_)}) {
    server_.readLine();  // the listening line
    waitForPort(port_);
  }
  Result<Value> call(const std::string& tool, const std::string& argumentsJSON) override {
    HttpResponse r = httpExchange(
        port_, requestText("POST", "/call", port_,
                           R"({"name":")" + tool + R"(","arguments":)" + argumentsJSON + "}"));
    auto parsed = parseJSON(r.body);
    if (r.status == 200 && parsed.ok()) return *parsed;
    if (parsed.ok() && parsed->is_object() && parsed->contains("error")) {
      return fail(argString(*parsed, "error"));
    }
    return fail(std::to_string(r.status) + " " + r.body);
  }
  pid_t pid() const override { return server_.pid(); }

 private:
  int port_;
  Server server_;
};

// Everything a process shows through its listing tools: "records/<id>",
// "capabilities/<id>", "actions/<id>" and "runs/<id>", each with its JSON
// text. Keyed by identifier: a process keeps the objects others added after
// its own, where a fresh start puts them in stored order.
inline Result<std::map<std::string, std::string>> view(Client& client) {
  struct Listing {
    const char* tool;
    const char* key;
  };
  std::map<std::string, std::string> out;
  for (Listing listing :
       {Listing{"retrieve_records", "records"}, Listing{"find_capabilities", "capabilities"},
        Listing{"list_actions", "actions"}, Listing{"list_runs", "runs"}}) {
    for (int64_t offset = 0;;) {
      auto page =
          client.call(listing.tool, R"({"limit":200,"offset":)" + std::to_string(offset) + "}");
      if (!page.ok()) return fail(std::string(listing.tool) + ": " + page.message());
      const Value& items = (*page)[listing.key];
      for (const Value& item : items) {
        out[std::string(listing.key) + "/" + argString(item, "id")] = toJSON(item);
      }
      offset += static_cast<int64_t>(items.size());
      if (items.size() < 200) break;
    }
  }
  return out;
}

// The first few entries in which two views differ, each with both texts;
// empty when they are equal.
inline std::string viewDifference(const std::map<std::string, std::string>& got,
                                  const std::map<std::string, std::string>& want) {
  std::string out;
  int shown = 0;
  auto note = [&](const std::string& key, const std::string& mine, const std::string& theirs) {
    if (++shown <= 5) out += "\n" + key + "\n  got:  " + mine + "\n  want: " + theirs;
  };
  for (const auto& [key, text] : want) {
    auto it = got.find(key);
    if (it == got.end()) {
      note(key, "(missing)", text);
    } else if (it->second != text) {
      note(key, it->second, text);
    }
  }
  for (const auto& [key, text] : got) {
    if (!want.count(key)) note(key, text, "(missing)");
  }
  if (shown > 5) out += "\n... " + std::to_string(shown - 5) + " more";
  return out;
}

// Sets the soft file-size limit of a running process (the hard limit stays):
// at 0 every write it makes to a file fails, and it fails only its own writes.
inline bool setFileSizeLimit(pid_t pid, rlim_t limit) {
  rlimit old{};
  if (prlimit(pid, RLIMIT_FSIZE, nullptr, &old) != 0) return false;
  rlimit wanted{limit, old.rlim_max};
  return prlimit(pid, RLIMIT_FSIZE, &wanted, nullptr) == 0;
}

}  // namespace sorrel::testing
