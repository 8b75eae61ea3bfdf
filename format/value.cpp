/*
 * Renders JSON values as text and reads members of objects by key. The readers that take a key go
 * through lookup, which also reports the key to the argument watcher when there is one, so a read
 * that bypassed it would go unnoted. argString sets the rule for what counts as given, and
 * isPresent and firstGiven follow it.
 */
#include "format/value.h"

#include "format/argument_reads.h"
#include "format/json_text.h"
#include "format/number_text.h"
#include "format/unicode.h"

namespace sorrel {

namespace {

// Lists and objects recurse into the same buffer, so an object holding a list comes out as
// map[a:[true] b:1]. The default branch takes null.
void appendTextForm(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Value::value_t::number_float:
      appendTextNumber(out, v.get<double>());
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v) {
        if (!first) out.push_back(' ');
        first = false;
        appendTextForm(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(' ');
        first = false;
        out += it.key();
        out.push_back(':');
        appendTextForm(out, it.value());
      }
      out.push_back(']');
      return;
    }
    default:
      out += "<nil>";
      return;
  }
}

}  // namespace

std::string textForm(const Value& value) {
  std::string out;
  appendTextForm(out, value);
  return out;
}

const Value* lookup(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // Noting comes before the search, so a key that turns out to be absent is recorded too. A value
  // that is not an object returns earlier and records nothing.
  if (ArgumentReads* reads = argumentReadsWatcher()) reads->note(object, key);
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  // The pointer refers into `object` and holds only as long as that member stays in place.
  return &*it;
}

std::string argString(const Value* object, std::string_view key, std::string_view fallback) {
  if (object == nullptr) return std::string(fallback);
  const Value* v = lookup(*object, key);
  if (v == nullptr || v->is_null()) return std::string(fallback);
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    return s.empty() ? std::string(fallback) : s;
  }
  return textForm(*v);
}

// Answers without building the text: any value that is neither null nor text has a non-empty text
// form, even an empty list, which gives "[]".
bool isPresent(const Value& object, std::string_view key) {
  const Value* v = lookup(object, key);
  if (v == nullptr || v->is_null()) return false;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return true;
}

std::vector<std::string> textList(const Value* value) {
  if (value == nullptr || value->is_null()) return {};
  std::vector<std::string> out;
  if (value->is_array()) {
    out.reserve(value->size());
    // Items never fall back or drop out: a null in the list becomes "<nil>" and an empty text
    // stays an empty item.
    for (const Value& item : *value) out.push_back(textForm(item));
    return out;
  }
  out.push_back(textForm(*value));
  return out;
}

std::string firstGiven(const Value& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    // Stops at the first given key, so later keys are neither read nor noted.
    std::string text = argString(object, key);
    if (!text.empty()) return text;
  }
  return "";
}

const Value* member(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  // The exact name wins even over an earlier match: with "Name" and "name" present, "name" finds
  // the second, while "NAME" finds "Name", the first in byte order.
  if (const Value* exact = lookup(object, name)) return exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

std::string jsonSummary(const Value& value) { return toJSON(value); }

}  // namespace sorrel
