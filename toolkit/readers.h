// Readers of loosely typed tool arguments, and the list search, filters and
// lookups that tool handlers share. None of them changes its input or fails
// on a value of the wrong kind; only the lookups report "not found".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/result.h"
#include "format/search_text.h"
#include "format/value.h"
#include "store/state.h"

namespace sorrel {

using ObjectList = std::vector<Object>;

// Keeps A-Z, a-z and 0-9 and writes '_' for every other character.
std::string safeEnv(std::string_view text);

// An integer argument: base-10 text, or a number truncated toward zero (out of
// range gives INT64_MIN); anything else gives the fallback.
int64_t argInt(const Object& args, std::string_view key, int64_t fallback);

// A limit argument: argInt with the default; 0 or less means the default,
// more than 200 means 200.
int64_t argLimit(const Object& args, std::string_view key, int64_t fallback);

// A truth argument: "1", "true", "yes", "on" (trimmed, any case), a non-zero
// number, or true.
bool boolArg(const Object& args, std::string_view key);

// A list of texts: each element of a list in its text form; any other single
// value as a one-element list; absent or null as an empty list.
std::vector<std::string> argStringSlice(const Object& args, std::string_view key);

// The object elements of a list argument; anything else gives an empty list.
ObjectList argMapSlice(const Object& args, std::string_view key);

// Objects whose text under `key` equals `wanted` ignoring case.
ObjectList filterEquals(const ObjectList& list, std::string_view key, std::string_view wanted);

// Objects whose lower-cased text under `key` contains the lower-cased `wanted`.
ObjectList filterContainsField(const ObjectList& list, std::string_view key,
                               std::string_view wanted);

// Objects whose lower-cased JSON text contains every white-space separated term
// of the lower-cased query; all objects for a blank query.
ObjectList searchMaps(const ObjectList& list, std::string_view query);
// The same for a collection; with a `limit` above 0, only the first `limit`
// matches (the search stops there).
ObjectList searchMaps(const Collection& collection, std::string_view query, int64_t limit = 0);

// The first n objects; all of them when n <= 0 or n >= the length.
ObjectList limitMaps(const ObjectList& list, int64_t n);

// The objects in reverse order.
ObjectList reverseMaps(const ObjectList& list);

// A found object and its position in the list.
struct Found {
  Object object;
  size_t position;
};

// The first object whose "id" or else "name" text equals `id` byte for byte.
// Fails with "id is required" or "not found".
Result<Found> findMapByID(const ObjectList& list, std::string_view id);

Result<Found> findMapByID(const Collection& collection, std::string_view id);

// findMapByID with the error "<label> not found: <id>".
Result<Object> getByID(const ObjectList& list, std::string_view id, std::string_view label);
Result<Object> getByID(const Collection& collection, std::string_view id, std::string_view label);

// Gives the object an id (when it has none) and fresh created_at and updated_at.
Object& withIDAndTime(Object& object, std::string_view prefix);

}  // namespace sorrel
