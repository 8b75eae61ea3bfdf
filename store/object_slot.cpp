/*
 * Builds slots that keep an object as JSON text, with flags and spans noting where its top-level
 * keys and values lie, so these can be read without parsing. slotFromObject() writes and checks
 * the text of a live object, while slotFromStored() takes over a row already scanned. Both set the
 * text first and only then call learn() or learnFrom(), because learn() reads the length and the
 * spans back from it.
 */
#include "store/object_slot.h"

#include <cstring>

#include "format/argument_reads.h"
#include "format/json_text.h"
#include "store/stored_text.h"

namespace sorrel {

namespace {

bool isASCII(std::string_view text) {
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 would compare as negative and pass without the
    // cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string objectLabel(std::string_view id) {
  return id.empty() ? std::string("(without id)") : std::string(id);
}

}  // namespace

// The copy has no terminating zero, so its length has to be kept beside it.
std::unique_ptr<char[]> copyText(std::string_view text) {
  auto copy = std::make_unique_for_overwrite<char[]>(text.size());
  std::memcpy(copy.get(), text.data(), text.size());
  return copy;
}

ObjectSlot& ObjectSlot::operator=(ObjectSlot&& other) noexcept {
  if (this == &other) return *this;
  dropText();
  text = other.text;
  length = other.length;
  flags = other.flags;
  std::memcpy(spans, other.spans, sizeof spans);
  parsed = std::move(other.parsed);
  extra = std::move(other.extra);
  // Ownership is a bit in `flags` beside a raw pointer, so the source gives up both; otherwise two
  // slots would claim the same bytes.
  other.text = nullptr;
  other.length = 0;
  other.flags = 0;
  return *this;
}

// The copy is made before the old text is dropped, so `copied` may even view this slot's own text.
void ObjectSlot::ownText(std::string_view copied) { ownText(copyText(copied), copied.size()); }

void ObjectSlot::ownText(std::unique_ptr<char[]> owned, size_t size) {
  dropText();
  text = owned.release();
  length = static_cast<uint32_t>(size);
  flags |= kOwnsText;
}

// Span `which` takes two neighbouring numbers, offset then length: span 3 is at indices 6 and 7.
// The wide form needs `extra` to exist already.
void ObjectSlot::setSpan(int which, size_t offset, size_t spanLength) {
  if (flags & kWideSpans) {
    extra->wideSpans[2 * which] = static_cast<uint32_t>(offset);
    extra->wideSpans[2 * which + 1] = static_cast<uint32_t>(spanLength);
    return;
  }
  spans[2 * which] = static_cast<uint16_t>(offset);
  spans[2 * which + 1] = static_cast<uint16_t>(spanLength);
}

void ObjectSlot::learn(const CanonicalScan& scan, const Object* object) {
  if (scan.ascii) flags |= kASCII;
  flags |= kValuesNoted;
  // This must be settled before the first setSpan(): an offset of 70000 cut to 16 bits would come
  // back as 4464.
  if (length > kMaxNarrowSpanText) {
    ensureExtra();
    flags |= kWideSpans;
  }
  for (int v = 0; v < kTopLevelValues; ++v) {
    const ValueSpan& found = scan.values[v];
    setSpan(kTopLevelKeys + v, found.offset, found.present ? found.length : 0);
    std::string_view value = span(kTopLevelKeys + v);
    // The span is raw JSON, so null and an empty text count as not present, while [], 0 and false
    // do count. A missing value has length 0 and fails the first test.
    if (!value.empty() && value != "null" && value != "\"\"") {
      flags |= presentBit(static_cast<TopLevelValue>(v));
    }
  }
  for (int key = 0; key < kTopLevelKeys; ++key) {
    const TopLevelText& found = scan.keys[key];
    if (found.plain) {
      flags |= plainBit(key);
      setSpan(key, found.offset, found.length);
    } else if (found.present) {
      // The only use of `object`, which may therefore be null when each present key is plain.
      ensureExtra().keys[key] = argString(*object, kTopLevelKeyNames[key]);
    }
  }
}

// Used when there is no scan to go by: it notes no spans, copies each key text into `extra` and
// leaves kValuesNoted unset.
void ObjectSlot::learnFrom(const Object& object) {
  for (int key = 0; key < kTopLevelKeys; ++key) {
    ensureExtra().keys[key] = argString(object, kTopLevelKeyNames[key]);
  }
  for (int v = 0; v < kTopLevelValues; ++v) {
    if (isPresent(object, kTopLevelValueNames[v]))
      flags |= presentBit(static_cast<TopLevelValue>(v));
  }
}

// Parses anew on each call and keeps nothing in the slot; text that does not parse gives an empty
// object, not an error.
Object ObjectSlot::read() const {
  auto parsed = parseJSON(view(), kMaxStoredDepth);
  return parsed.ok() ? std::move(*parsed) : emptyObject();
}

Result<ObjectSlot> slotFromObject(Object object, const std::string& kind) {
  // The store reads what it keeps of every object; no tool argument is read here.
  NotArgumentReads storeReads;
  std::string text = toJSON(object);
  CanonicalScan scan;
  bool canonical = scanCanonicalObject(text, kMaxStoredDepth, &scan);
  // A refused scan gives no depth to rely on, so the object itself is measured.
  int depth = canonical ? scan.depth : jsonDepth(object);
  if (text.size() > kMaxStoredObjectBytes) {
    return fail(kind + " too large to store: " + objectLabel(argString(object, "id")) + " takes " +
                std::to_string(text.size()) + " bytes as JSON text, more than " +
                std::to_string(kMaxStoredObjectBytes));
  }
  if (depth > kMaxStoredDepth) {
    return fail(kind + " nested too deeply to store: " + objectLabel(argString(object, "id")) +
                " nests " + std::to_string(depth) + " levels, more than " +
                std::to_string(kMaxStoredDepth));
  }
  ObjectSlot slot;
  slot.ownText(text);
  if (canonical) {
    slot.learn(scan, &object);
  } else {
    // Values holding integers beyond a double's exact range, or not objects.
    if (isASCII(text)) slot.flags |= kASCII;
    slot.learnFrom(object);
  }
  slot.flags |= kOwnValue;
  // The object is moved last, since the error labels and the learning above still read it.
  slot.parsed = std::make_unique<Object>(std::move(object));
  return slot;
}

ObjectSlot slotFromStored(StoredText row) {
  ObjectSlot slot;
  if (row.owned) {
    slot.ownText(std::move(row.owned), row.length);
  } else {
    // Borrowed text: kOwnsText stays unset, and the bytes must outlive the slot.
    slot.text = row.text;
    slot.length = static_cast<uint32_t>(row.length);
  }
  const Object* object = row.parsed.get();
  Object read;
  bool needsValue = false;
  for (const TopLevelText& key : row.scan.keys)
    needsValue = needsValue || (key.present && !key.plain);
  // The row is parsed only if a present key is not plain and no parsed object came with it. The
  // result serves learn() and is not kept.
  if (object == nullptr && needsValue) {
    read = slot.read();
    object = &read;
  }
  slot.learn(row.scan, object);
  slot.flags |= kStoredRow;
  if (row.rowID) slot.ensureExtra().rowID = std::move(row.rowID);
  return slot;
}

}  // namespace sorrel
