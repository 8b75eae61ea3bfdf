// How a tool describes itself to model hosts: a title, every argument it
// reads with its JSON type and a one-line description, and what a call does
// to the workspace. Each tool family writes its descriptions next to its
// handlers; the registry lists them, and a test holds every handler's reading
// to them.
#pragma once

#include <initializer_list>
#include <vector>

#include "format/value.h"

namespace sorrel {

enum class ArgType { kString, kInteger, kNumber, kBoolean, kArray, kObject };

struct Argument {
  const char* name;
  ArgType type;
  const char* description;
  // The type of a list's items.
  ArgType items = ArgType::kString;
  // For an object whose keys the tool reads: those keys. Empty for an object
  // the tool keeps or passes on whole.
  std::vector<Argument> fields;
  // The only values the tool accepts, when they are few and fixed.
  std::vector<const char*> values;
  // The tool fails without it (arguments with alternatives never are).
  bool required = false;
};

struct ToolSchema {
  const char* title;
  std::vector<Argument> arguments;
  // What a call that changes the workspace does, as MCP's tool annotations
  // say it (a tool that only reads is read-only, idempotent, not destructive;
  // the registry knows which tools only read): it may overwrite or lose what
  // was stored, calling it again with the same arguments changes nothing
  // more, it reaches beyond the workspace.
  bool destructive = false;
  bool idempotent = false;
  bool openWorld = false;
};

// Readable builders for the tables.
Argument text(const char* name, const char* description);
Argument integer(const char* name, const char* description);
Argument boolean(const char* name, const char* description);
Argument textList(const char* name, const char* description);
Argument objectList(const char* name, const char* description);
Argument object(const char* name, const char* description, std::vector<Argument> fields = {});
Argument oneOf(const char* name, const char* description, std::vector<const char*> values);
Argument required(Argument argument);

// Joins lists of arguments, in order.
std::vector<Argument> joined(std::initializer_list<std::vector<Argument>> parts);

// The JSON Schema of an argument object: {"additionalProperties": true,
// "properties": {...}, "required": [...], "type": "object"}; each property
// with its "type", its "description", and "enum", "items" or "properties"
// where it has them.
Value inputSchema(const std::vector<Argument>& arguments);

// Clients that cannot send typed values send lists and objects as JSON text:
// such text is decoded in place where the schema wants a list or an object,
// inside decoded or given objects too. Text that does not decode to that
// type stays as it was.
void decodeTextArguments(const std::vector<Argument>& arguments, Object& args);

}  // namespace sorrel
