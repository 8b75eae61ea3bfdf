// Telling, without building a value, whether a JSON text is exactly what our
// writer produces for the value it holds: compact, object keys in strictly
// ascending byte order, only the writer's escapes, numbers in their shortest
// form. Stored rows written by this program are in that form, so they can be
// kept as text, searched as text and parsed only when a call needs the object.
// A library parser cannot answer this question (it accepts every spelling of a
// value), so the check follows the writer's rules here, byte by byte.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace sorrel {

// Where a key of the top-level object holds its value.
struct TopLevelText {
  // The key is there.
  bool present = false;
  // Its value is a text without escapes, found at [offset, offset + length)
  // of the scanned text. Otherwise the object must be read to learn the
  // value's text form.
  bool plain = false;
  size_t offset = 0;
  size_t length = 0;
};

// The top-level keys a scan locates: the ones the store looks objects up and
// filters them by without reading them.
enum class TopLevelKey { kID, kName, kKind, kStatus, kSupersededBy };
inline constexpr int kTopLevelKeys = 5;
inline constexpr const char* kTopLevelKeyNames[kTopLevelKeys] = {"id", "name", "kind", "status",
                                                                 "superseded_by"};

// Top-level keys whose value's JSON text a scan locates, whatever the value
// holds: what tools that look at every object count and filter by beyond the
// key texts.
enum class TopLevelValue { kBody, kSummary, kTags };
inline constexpr int kTopLevelValues = 3;
inline constexpr const char* kTopLevelValueNames[kTopLevelValues] = {"body", "summary", "tags"};

// Where a top-level value's JSON text stands: [offset, offset + length).
struct ValueSpan {
  bool present = false;
  size_t offset = 0;
  size_t length = 0;
};

// What a scan found out about a canonical text.
struct CanonicalScan {
  // The deepest nesting of lists and objects (a flat object is 1).
  int depth = 0;
  // True when no byte is 0x80 or above, so lower-casing maps bytes one to one.
  bool ascii = true;
  TopLevelText keys[kTopLevelKeys];
  ValueSpan values[kTopLevelValues];
  const TopLevelText& key(TopLevelKey which) const { return keys[static_cast<int>(which)]; }
  const ValueSpan& value(TopLevelValue which) const { return values[static_cast<int>(which)]; }
};

// True when `text` is one JSON object written exactly as toJSON writes the
// object it holds, nested no deeper than `maxDepth`. Anything else (other
// spacing, key order, escapes or number spellings, invalid UTF-8, invalid
// JSON) gives false; such a text reads to the same value but must be written
// anew to be in canonical form.
bool scanCanonicalObject(std::string_view text, int maxDepth, CanonicalScan* scan);

// The texts of a canonical JSON value as a list of texts reads them (one
// text for a string, each item for a list of strings, none for null or for
// an absent value given as the empty text), when
// every string in it stands without escapes, so each text is the bytes
// between its quotes. False, with `items` unspecified, for anything else
// (numbers, objects, escapes), which must be read as a value instead.
bool plainTextItems(std::string_view value, std::vector<std::string_view>* items);

}  // namespace sorrel
