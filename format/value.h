// Objects and their values. An object is a string-keyed map of JSON values whose
// keys are kept in byte order. Numbers read from JSON are doubles; handlers may
// also put in 64-bit integers, which every reader accepts.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sorrel {

using Value = nlohmann::json;
// An object value; kept as a distinct name where only objects belong.
using Object = nlohmann::json;

// A new, empty object.
inline Object emptyObject() { return Object::object(); }

// The default text form of a value: text as itself, numbers in shortest form
// (exponent form outside 1e-4 <= |x| < 1e6), true/false, "<nil>", lists as
// "[a b]" and objects as "map[k:v]".
std::string textForm(const Value& value);

// The text under `key` of `object`: the fallback when the object or key is
// absent, the value is null or an empty text; other non-text values in their
// default text form (they never fall back).
std::string argString(const Value* object, std::string_view key, std::string_view fallback);
inline std::string argString(const Value& object, std::string_view key,
                             std::string_view fallback = "") {
  return argString(&object, key, fallback);
}

// True when argString with an empty fallback gives a non-empty text.
bool isPresent(const Value& object, std::string_view key);

// The texts of a value read as a list of texts: none for no value or null,
// the text form of each item of a list, else the value's text form alone.
std::vector<std::string> textList(const Value* value);

// The text of the first of `keys` that argString gives as a non-empty text
// (the first "given" key), or the empty text.
std::string firstGiven(const Value& object, std::initializer_list<std::string_view> keys);

// The member of a JSON object whose name equals `name`, or else the first (in
// byte order) whose name equals it ignoring case; nullptr when there is none
// or `object` is not an object.
const Value* member(const Value& object, std::string_view name);
inline Value* member(Value& object, std::string_view name) {
  return const_cast<Value*>(member(static_cast<const Value&>(object), name));
}

// The value under `key`, or nullptr when the key is absent or the value is not an object map.
const Value* lookup(const Value& object, std::string_view key);

// Compact JSON text of any value.
std::string jsonSummary(const Value& value);

}  // namespace sorrel
