// Feeds arbitrary bytes to the JSON-RPC line handler, one line at a time, as
// the server loop would, against a new, empty workspace in a temporary directory.
// Every reply must be one valid JSON-RPC object, and a tool's result text
// must be valid JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "format/json_text.h"
#include "format/unicode.h"
#include "fuzz/scratch.h"
#include "server/json_rpc.h"

namespace {

// Opened once and shared by all inputs; it is emptied after each one.
std::unique_ptr<sorrel::App> gApp;

// Aborting makes libFuzzer report the input. The length is passed to the format because a
// string_view need not end in a null byte.
void check(bool holds, const char* what, std::string_view text) {
  if (holds) return;
  std::fprintf(stderr, "bad reply: %s\nreply: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// Writes the reply out and parses it again, so the checks see what a client would read. A failed
// check aborts, which is why later lines may use parsed without testing it again.
void checkReply(const sorrel::Value& reply) {
  std::string text;
  sorrel::appendJSON(text, reply);
  auto parsed = sorrel::parseJSON(text);
  check(parsed.ok(), "does not parse", text);
  check(parsed->is_object(), "not an object", text);
  const sorrel::Value* version = sorrel::lookup(*parsed, "jsonrpc");
  check(version != nullptr && *version == "2.0", "no jsonrpc 2.0", text);
  // On two bools, != is an exclusive or: having both members fails, and so does having neither.
  check(sorrel::isPresent(*parsed, "result") != sorrel::isPresent(*parsed, "error"),
        "not exactly one of result and error", text);
  const sorrel::Value* content = sorrel::lookup(*parsed, "result");
  if (content != nullptr) content = sorrel::lookup(*content, "content");
  if (content == nullptr) return;
  check(content->is_array() && content->size() == 1, "content is not one item", text);
  const sorrel::Value& item = (*content)[0];
  check(item.is_object() && item.contains("text") && item["text"].is_string(),
        "content item without text", text);
  // The text is JSON held inside a JSON string, so it needs a parse of its own.
  check(sorrel::parseJSON(item["text"].get<std::string>()).ok(), "result text is not JSON", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gApp = sorrel::fuzz::openWorkspace(sorrel::fuzz::scratchDirectory("sorrel-fuzz"), true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t newline = input.find('\n');
    std::string_view line = input.substr(0, newline);
    // Without a newline, the line above took everything left, and the empty view ends the loop.
    input = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    line = sorrel::trimSpace(line);
    if (line.empty()) continue;
    // Not each line is answered: a JSON-RPC notification gets no reply.
    std::optional<sorrel::Value> reply = sorrel::handleRPC(*gApp, line);
    if (reply) checkReply(*reply);
  }
  // Emptied only after the last line, so within one input a later line can act on what an earlier
  // one stored.
  sorrel::fuzz::emptyWorkspace(*gApp);
  return 0;
}
