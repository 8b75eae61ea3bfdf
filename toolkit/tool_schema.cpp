/*
 * Builds argument descriptions from small builder functions, turns a list of them into a JSON
 * Schema, and uses the same list to repair incoming arguments. The builders share one helper and
 * differ only in the type and extra fields they set. Schema building and decoding both recurse
 * through an object's fields, so one table drives what is advertised and what is decoded.
 */
#include "toolkit/tool_schema.h"

#include "format/json_text.h"

namespace sorrel {

namespace {

const char* typeName(ArgType type) {
  switch (type) {
    case ArgType::kString:
      return "string";
    case ArgType::kInteger:
      return "integer";
    case ArgType::kNumber:
      return "number";
    case ArgType::kBoolean:
      return "boolean";
    case ArgType::kArray:
      return "array";
    case ArgType::kObject:
      return "object";
  }
  // Reached only for a value outside the enum. With no default case, compilers can warn when a new
  // type lacks a name here.
  return "string";
}

Value objectSchema(const std::vector<Argument>& arguments, bool withRequired) {
  Value properties = Value::object();
  Value required = Value::array();
  for (const Argument& argument : arguments) {
    Value property = {{"description", argument.description}, {"type", typeName(argument.type)}};
    if (argument.type == ArgType::kArray) property["items"] = {{"type", typeName(argument.items)}};
    if (argument.type == ArgType::kObject) {
      // Objects keep every key they are given, as the argument object does.
      property["additionalProperties"] = true;
      if (!argument.fields.empty()) {
        // Only the nested property map is taken, so a required mark on a nested field does not
        // show in the schema.
        property["properties"] = objectSchema(argument.fields, false)["properties"];
      }
    }
    if (!argument.values.empty()) {
      Value values = Value::array();
      for (const char* value : argument.values) values.push_back(value);
      property["enum"] = std::move(values);
    }
    if (argument.required) required.push_back(argument.name);
    // Names must be unique within a list: a repeated one would replace the earlier property here,
    // yet appear twice among the required names.
    properties[argument.name] = std::move(property);
  }
  Value schema = {
      {"additionalProperties", true}, {"properties", std::move(properties)}, {"type", "object"}};
  if (withRequired) schema["required"] = std::move(required);
  return schema;
}

// The argument keeps the pointers, not copies, so the strings must outlive it, as literals do.
Argument make(const char* name, ArgType type, const char* description) {
  Argument argument;
  argument.name = name;
  argument.type = type;
  argument.description = description;
  return argument;
}

}  // namespace

Argument text(const char* name, const char* description) {
  return make(name, ArgType::kString, description);
}

Argument integer(const char* name, const char* description) {
  return make(name, ArgType::kInteger, description);
}

Argument boolean(const char* name, const char* description) {
  return make(name, ArgType::kBoolean, description);
}

Argument textList(const char* name, const char* description) {
  return make(name, ArgType::kArray, description);
}

Argument objectList(const char* name, const char* description) {
  Argument argument = make(name, ArgType::kArray, description);
  argument.items = ArgType::kObject;
  return argument;
}

Argument object(const char* name, const char* description, std::vector<Argument> fields) {
  Argument argument = make(name, ArgType::kObject, description);
  argument.fields = std::move(fields);
  return argument;
}

Argument oneOf(const char* name, const char* description, std::vector<const char*> values) {
  Argument argument = make(name, ArgType::kString, description);
  argument.values = std::move(values);
  return argument;
}

// Takes and returns by value so it can wrap any builder, as in required(text(...)).
Argument required(Argument argument) {
  argument.required = true;
  return argument;
}

std::vector<Argument> joined(std::initializer_list<std::vector<Argument>> parts) {
  std::vector<Argument> all;
  for (const std::vector<Argument>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Value inputSchema(const std::vector<Argument>& arguments) { return objectSchema(arguments, true); }

void decodeTextArguments(const std::vector<Argument>& arguments, Object& args) {
  if (!args.is_object()) return;
  for (const Argument& argument : arguments) {
    if (argument.type != ArgType::kArray && argument.type != ArgType::kObject) continue;
    auto it = args.find(argument.name);
    if (it == args.end()) continue;
    if (it->is_string()) {
      auto decoded = parseJSON(it->get_ref<const std::string&>());
      // Parsing alone is not enough: for a list argument, "[1]" becomes an array, while "{}"
      // parses but stays text.
      bool fits = decoded.ok() &&
                  (argument.type == ArgType::kArray ? decoded->is_array() : decoded->is_object());
      if (fits) *it = std::move(*decoded);
    }
    // Runs after the replacement above, so an object that arrived as text has its own fields
    // decoded too. Objects inside lists are not entered.
    if (it->is_object() && !argument.fields.empty()) decodeTextArguments(argument.fields, *it);
  }
}

}  // namespace sorrel
