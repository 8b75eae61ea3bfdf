/*
 * Converts loosely typed arguments into C++ values and provides the filters, searches and lookups
 * built on them. A value of the wrong kind turns into a fallback, false or an empty list, so
 * callers need no type checks of their own. Plain lists are scanned object by object, whereas
 * collections answer through their own search, findID and findName; both routes yield copies in
 * list order. getByID wraps findMapByID only to replace its error text.
 */
#include "toolkit/readers.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "format/ids.h"
#include "format/json_text.h"
#include "format/unicode.h"

namespace sorrel {

std::string safeEnv(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out.push_back(keep ? c : '_');
    // Steps by the whole character, so a two-byte "é" gives one underscore, not two.
    i += static_cast<size_t>(decodeChar(text, i).width);
  }
  return out;
}

int64_t argInt(const Object& args, std::string_view key, int64_t fallback) {
  const Value* v = lookup(args, key);
  if (v == nullptr) return fallback;
  switch (v->type()) {
    case Value::value_t::string: {
      const std::string& s = v->get_ref<const std::string&>();
      std::string_view digits = s;
      bool negative = false;
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        // from_chars reads no sign into an unsigned number, so one sign is taken off here; a
        // second one, as in "+-5", makes the parse fail and gives the fallback.
        digits.remove_prefix(1);
      }
      if (digits.empty()) return fallback;
      uint64_t magnitude = 0;
      auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      // The whole text must be digits: "25.0" stops at the dot and gives the fallback.
      if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return fallback;
      if (negative) {
        // A negative number may have a magnitude of 2^63, one more than the largest positive
        // value.
        if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
          return fallback;
        }
        // The subtraction is done unsigned, where wrapping is defined: 2^63 stays 2^63 and
        // converts to INT64_MIN without signed overflow.
        return static_cast<int64_t>(0 - magnitude);
      }
      if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fallback;
      return static_cast<int64_t>(magnitude);
    }
    case Value::value_t::number_float: {
      // The range test below leaves out its upper bound because 2^63 is exact as a double while
      // INT64_MAX is not. It must come before the cast, which is undefined for values that do not
      // fit.
      double d = std::trunc(v->get<double>());
      // Values outside the signed 64-bit range (and NaN) give the smallest value.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        return std::numeric_limits<int64_t>::min();
      }
      return static_cast<int64_t>(d);
    }
    case Value::value_t::number_integer:
      return v->get<int64_t>();
    case Value::value_t::number_unsigned: {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::numeric_limits<int64_t>::min();
      }
      return static_cast<int64_t>(u);
    }
    default:
      return fallback;
  }
}

int64_t argLimit(const Object& args, std::string_view key, int64_t fallback) {
  int64_t limit = argInt(args, key, fallback);
  // Also catches the INT64_MIN that argInt gives for numbers out of range, so 1e300 means the
  // default and not 200.
  if (limit <= 0) return fallback;
  return limit > 200 ? 200 : limit;
}

bool boolArg(const Object& args, std::string_view key) {
  const Value* v = lookup(args, key);
  if (v == nullptr) return false;
  switch (v->type()) {
    case Value::value_t::string: {
      std::string s = toLower(trimSpace(v->get_ref<const std::string&>()));
      return s == "1" || s == "true" || s == "yes" || s == "on";
    }
    case Value::value_t::number_float:
      return v->get<double>() != 0;
    case Value::value_t::number_integer:
      return v->get<int64_t>() != 0;
    case Value::value_t::number_unsigned:
      return v->get<uint64_t>() != 0;
    case Value::value_t::boolean:
      return v->get<bool>();
    default:
      return false;
  }
}

std::vector<std::string> argStringSlice(const Object& args, std::string_view key) {
  return textList(lookup(args, key));
}

ObjectList argMapSlice(const Object& args, std::string_view key) {
  const Value* v = lookup(args, key);
  ObjectList out;
  if (v == nullptr || !v->is_array()) return out;
  for (const Value& item : *v) {
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

ObjectList filterEquals(const ObjectList& list, std::string_view key, std::string_view wanted) {
  ObjectList out;
  for (const Object& o : list) {
    // A missing key reads as empty text, so an empty `wanted` keeps the objects without that key.
    if (equalFold(argString(o, key), wanted)) out.push_back(o);
  }
  return out;
}

ObjectList filterContainsField(const ObjectList& list, std::string_view key,
                               std::string_view wanted) {
  // An empty `wanted` is found in every text, so nothing is filtered out.
  std::string needle = toLower(wanted);
  ObjectList out;
  for (const Object& o : list) {
    if (toLower(argString(o, key)).find(needle) != std::string::npos) out.push_back(o);
  }
  return out;
}

ObjectList searchMaps(const ObjectList& list, std::string_view query) {
  SearchQuery search(query);
  if (search.blank()) return list;
  ObjectList out;
  for (const Object& o : list) {
    // The text searched is JSON, so key names match too, and escaped characters match only in
    // their escaped form.
    if (search.matches(toLower(jsonSummary(o)))) out.push_back(o);
  }
  return out;
}

ObjectList searchMaps(const Collection& collection, std::string_view query, int64_t limit) {
  SearchQuery search(query);
  ObjectList out;
  collection.search(search, [&](size_t position) {
    out.push_back(collection.at(position));
    // The size is checked after the copy, so the match that fills the limit is kept and ends the
    // search.
    return limit <= 0 || out.size() < static_cast<uint64_t>(limit);
  });
  return out;
}

ObjectList limitMaps(const ObjectList& list, int64_t n) {
  // `n` is tested above 0 first, since a negative value cast to unsigned would look huge.
  if (n > 0 && static_cast<uint64_t>(n) < list.size()) {
    return ObjectList(list.begin(), list.begin() + n);
  }
  return list;
}

ObjectList reverseMaps(const ObjectList& list) { return ObjectList(list.rbegin(), list.rend()); }

Result<Found> findMapByID(const ObjectList& list, std::string_view id) {
  if (id.empty()) return fail("id is required");
  for (size_t i = 0; i < list.size(); ++i) {
    // Both fields are tested on one object before moving on, so an earlier name wins over a later
    // id.
    if (argString(list[i], "id") == id || argString(list[i], "name") == id) {
      return Found{list[i], i};
    }
  }
  return fail("not found");
}

Result<Found> findMapByID(const Collection& collection, std::string_view id) {
  if (id.empty()) return fail("id is required");
  // The first object whose id or else name matches: the earlier of the two.
  std::optional<size_t> byID = collection.findID(id), byName = collection.findName(id);
  // With the id at position 4 and the name at 2 this picks 2, as the list version would; with just
  // one found, it picks that one.
  std::optional<size_t> position = byID && byName ? std::min(*byID, *byName) : byID ? byID : byName;
  if (!position) return fail("not found");
  return Found{collection.at(*position), *position};
}

Result<Object> getByID(const Collection& collection, std::string_view id,
                       std::string_view label) {
  auto found = findMapByID(collection, id);
  // An empty id ends here too, so its "id is required" is replaced by "<label> not found: ".
  if (!found.ok()) return fail(std::string(label) + " not found: " + std::string(id));
  return std::move(found->object);
}

Result<Object> getByID(const ObjectList& list, std::string_view id, std::string_view label) {
  auto found = findMapByID(list, id);
  if (!found.ok()) return fail(std::string(label) + " not found: " + std::string(id));
  return std::move(found->object);
}

Object& withIDAndTime(Object& object, std::string_view prefix) {
  // An id already present is kept, but both times are overwritten even when the object had them.
  if (argString(object, "id").empty()) object["id"] = newID(prefix);
  object["created_at"] = now();
  object["updated_at"] = now();
  return object;
}

}  // namespace sorrel
