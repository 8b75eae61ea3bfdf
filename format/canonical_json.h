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
enum class TopLevelKey { kID, kName, kKind, kStatus };
inline constexpr int kTopLevelKeys = 4;
inline constexpr const char* kTopLevelKeyNames[kTopLevelKeys] = {"id", "name", "kind", "status"};

// What a scan found out about a canonical text.
struct CanonicalScan {
  // The deepest nesting of lists and objects (a flat object is 1).
  int depth = 0;
  // True when no byte is 0x80 or above, so lower-casing maps bytes one to one.
  bool ascii = true;
  TopLevelText keys[kTopLevelKeys];
  const TopLevelText& key(TopLevelKey which) const { return keys[static_cast<int>(which)]; }
};

// True when `text` is one JSON object written exactly as toJSON writes the
// object it holds, nested no deeper than `maxDepth`. Anything else (other
// spacing, key order, escapes or number spellings, invalid UTF-8, invalid
// JSON) gives false; such a text reads to the same value but must be written
// anew to be in canonical form.
bool scanCanonicalObject(std::string_view text, int maxDepth, CanonicalScan* scan);

}  // namespace sorrel
