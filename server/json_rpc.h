// The MCP server on standard streams: JSON-RPC 2.0, one message per line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "format/result.h"
#include "format/value.h"
#include "toolkit/app.h"

namespace sorrel {

inline constexpr char kProtocolVersion[] = "2024-11-05";
// The longest line the reader accepts, newline excluded.
inline constexpr size_t kMaxLineBytes = 1024 * 1024 - 1;

// What the client of one connection has settled.
struct RPCSession {
  // The protocol version initialize answered. Only with the App's typedTools
  // on does it follow what the client asks for; then, under "2025-06-18", a
  // tool's result is also given as structured content.
  std::string protocolVersion = kProtocolVersion;
};

// Answers one trimmed, non-empty line: the reply object, or nothing for a notification.
std::optional<Value> handleRPC(App& app, RPCSession& session, std::string_view line);
// The same in a session of its own.
std::optional<Value> handleRPC(App& app, std::string_view line);

// The id to echo: null for an empty or unparsable text.
Value rawID(std::string_view text);

// Reads lines from `inFd`, answers each on `outFd` (one line, written at once)
// before reading the next. Returns at the end of input; fails on a read or
// write error or a line longer than kMaxLineBytes.
Status serveJSONRPC(App& app, int inFd, int outFd);
// The same for an App whose database is open (openDatabase) but whose
// objects are not loaded: they load on a thread of their own meanwhile.
// `initialize`, `ping`, `tools/list` and notifications are answered at once;
// a tool call waits for the load. A failed load ends the session with its
// error, as soon as it fails.
Status serveJSONRPCWhileLoading(App& app, int inFd, int outFd);

}  // namespace sorrel
