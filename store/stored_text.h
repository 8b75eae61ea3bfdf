// A stored row's data, checked and in canonical form, before a collection
// takes it in (at load, or when another process wrote it).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "format/canonical_json.h"
#include "format/result.h"
#include "format/value.h"

namespace sorrel {

class TextArena;

// The most JSON text one stored object may take. Larger objects are refused
// when a tool makes them, before anything changes; the database and every
// process that loads the workspace stay well within their own limits.
inline constexpr size_t kMaxStoredObjectBytes = size_t{64} << 20;

struct StoredText {
  const char* text = nullptr;
  size_t length = 0;
  // The text's memory, unless a collection's arena holds it.
  std::unique_ptr<char[]> owned;
  CanonicalScan scan;
  // A parsed form, when preparing had to parse (a text not in canonical form).
  std::unique_ptr<Object> parsed;
  // The row's identifier, when it differs from the object's "id" text.
  std::optional<std::string> rowID;
};

// Checks the data of the row stored under `rowID`: it must be a JSON object
// nested no deeper than the store writes. A text in canonical form is taken
// as it is; any other spelling is read and written anew, so search sees the
// writer's text.
Result<StoredText> prepareStored(std::string_view data, std::string_view rowID);

// As prepareStored, with the text kept in `arena` (a table being loaded).
Result<StoredText> prepareStoredIn(std::string_view data, std::string_view rowID, TextArena& arena);

// The common case of prepareStored for a text already kept where it stays
// (an arena of the collection): true, with `stored` pointing at `text`, when
// the text is in canonical form and its "id" a plain text; false when the
// row must go through prepareStoredIn. It touches nothing but `stored`, so
// rows can be prepared on another thread than the one reading them.
bool prepareKeptCanonical(std::string_view text, std::string_view rowID, StoredText* stored);

}  // namespace sorrel
