// How a collection keeps one object: its JSON text, where the texts of a few
// top-level keys stand in it, and the value read from it while a call needs
// it. What few objects need (the row's bookkeeping, key texts the JSON text
// does not hold plainly) lives apart, so a slot stays small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/canonical_json.h"
#include "format/result.h"
#include "format/value.h"

namespace sorrel {

struct StoredText;

enum SlotFlag : uint16_t {
  // Bits 0 to 4: the text of that top-level key stands unescaped in the JSON text.
  kASCII = 32,         // no byte of 0x80 or above
  kChanged = 64,       // changed since the last save
  kOwnValue = 128,     // the parsed value was made by this process: kept until saved
  kStoredRow = 256,    // the object has a row in the database
  kValuesNoted = 512,  // the JSON text is canonical: where its top-level values stand is known
  // Bits 10 to 12: that top-level value is present (see presentBit).
  kOwnsText = 8192,    // the text's memory is the slot's, not a collection's arena's
  kWideSpans = 16384,  // the text is too long for the spans in the slot: they are in its extra
};
static_assert(kTopLevelKeys <= 5, "the plain bits of the top-level keys take bits 0 to 4");
static_assert(kTopLevelValues <= 3, "the present bits of the top-level values take bits 10 to 12");

// Where the texts of the top-level keys and then the top-level values stand
// in an object's JSON text: an offset and a length each.
inline constexpr int kSpans = kTopLevelKeys + kTopLevelValues;
// The longest text whose spans fit in the slot itself.
inline constexpr size_t kMaxNarrowSpanText = 0xFFFF;

constexpr uint16_t plainBit(int key) { return static_cast<uint16_t>(1u << key); }
// Set when the object holds that top-level value, and it is neither null nor
// an empty text (as isPresent has it).
constexpr int kPresentShift = 10;
constexpr uint16_t presentBit(TopLevelValue value) {
  return static_cast<uint16_t>(1u << (kPresentShift + static_cast<int>(value)));
}

// What most objects never need: kept apart so a slot stays small.
struct SlotExtra {
  // The texts of the top-level keys the JSON text does not hold plainly.
  std::optional<std::string> keys[kTopLevelKeys];
  // The identifier of the object's row when it differs from the object's own.
  std::optional<std::string> rowID;
  Object generated;
  std::optional<std::vector<std::string>> stepIDs;
  // The row's text when the object's pending change began.
  std::optional<std::string> stored;
  // The spans of a text longer than kMaxNarrowSpanText (kWideSpans).
  uint32_t wideSpans[2 * kSpans] = {};

  bool holdsRowInfo() const { return rowID || !generated.is_null() || stepIDs || stored; }
};

// A slot takes 64 bytes, a cache line: a million objects' slots are filled
// at every start and walked by every tool that looks at all objects.
struct ObjectSlot {
  ObjectSlot() = default;
  ObjectSlot(ObjectSlot&& other) noexcept { *this = std::move(other); }
  ObjectSlot& operator=(ObjectSlot&& other) noexcept;
  ObjectSlot(const ObjectSlot&) = delete;
  ObjectSlot& operator=(const ObjectSlot&) = delete;
  ~ObjectSlot() { dropText(); }

  // The slot's own copy of `text` becomes its text.
  void ownText(std::string_view text);
  // `text` becomes the slot's text, which the slot frees.
  void ownText(std::unique_ptr<char[]> text, size_t length);

  // Freed with the slot when kOwnsText, else held by the collection's arena.
  const char* text = nullptr;
  // At most kMaxStoredObjectBytes.
  uint32_t length = 0;
  uint16_t flags = 0;
  // The offset and length of each key's text (plain keys) and then each
  // top-level value (kValuesNoted; a length of 0 for an absent key), for a
  // text of at most kMaxNarrowSpanText bytes.
  uint16_t spans[2 * kSpans] = {};
  mutable std::unique_ptr<Object> parsed;
  std::unique_ptr<SlotExtra> extra;

  std::string_view view() const { return {text, length}; }
  std::string_view span(int which) const {
    if (flags & kWideSpans) {
      return view().substr(extra->wideSpans[2 * which], extra->wideSpans[2 * which + 1]);
    }
    return view().substr(spans[2 * which], spans[2 * which + 1]);
  }
  // The present bits of the top-level values, as a number of kTopLevelValues bits.
  unsigned presentValues() const {
    return (flags >> kPresentShift) & ((1u << kTopLevelValues) - 1);
  }
  bool ascii() const { return (flags & kASCII) != 0; }
  SlotExtra& ensureExtra() {
    if (!extra) extra = std::make_unique<SlotExtra>();
    return *extra;
  }
  // The text form of a top-level key's value ("" when absent or null).
  std::string_view keyText(int key) const {
    if (flags & plainBit(key)) return span(key);
    if (extra && extra->keys[key]) return *extra->keys[key];
    return {};
  }
  // The JSON text of a top-level value ("" when absent); none when the text
  // is not canonical and the value must be read from the object.
  std::optional<std::string_view> valueText(TopLevelValue key) const {
    if (!(flags & kValuesNoted)) return std::nullopt;
    return span(kTopLevelKeys + static_cast<int>(key));
  }
  std::string_view id() const { return keyText(static_cast<int>(TopLevelKey::kID)); }
  std::string_view name() const { return keyText(static_cast<int>(TopLevelKey::kName)); }
  // Takes what the scan found out about the text; values the text does not
  // hold plainly are read from `object`.
  void learn(const CanonicalScan& scan, const Object* object);
  // Reads every key from the value (for texts a scan could not read).
  void learnFrom(const Object& object);
  // The value the text holds. Texts are checked when they are taken in, so
  // they always read.
  Object read() const;

 private:
  void setSpan(int which, size_t offset, size_t length);
  void dropText() {
    if (flags & kOwnsText) delete[] text;
  }
};
static_assert(sizeof(ObjectSlot) == 64);

// A copy of `text` that the caller owns.
std::unique_ptr<char[]> copyText(std::string_view text);

// The slot of an object a tool made, parsed form kept. Refused, naming the
// object as one of `kind`, when it is larger or nested deeper than the store
// can keep.
Result<ObjectSlot> slotFromObject(Object object, const std::string& kind);

// The slot of a stored row; its value is read only when a key the text does
// not hold plainly needs it.
ObjectSlot slotFromStored(StoredText row);

}  // namespace sorrel
