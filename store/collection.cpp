#include "store/collection.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "format/argument_reads.h"
#include "format/json_text.h"
#include "format/unicode.h"
#include "store/word_index.h"

namespace sorrel {

namespace {

// Objects per search segment: a change re-lowers at most one segment's worth
// of text, and a scan walks few, large, contiguous buffers.
constexpr size_t kSegmentSlots = 1024;
// The triple filter of a segment: 2^17 bits (16 KiB for about 350 KiB of text).
constexpr int kTripleBitsLog2 = 17;
constexpr size_t kTripleWords = (size_t{1} << kTripleBitsLog2) / 64;

enum SlotFlag : uint8_t {
  // Bits 0 to 3: the text of that top-level key stands unescaped in the JSON text.
  kASCII = 16,       // no byte of 0x80 or above
  kChanged = 32,     // changed since the last save
  kOwnValue = 64,    // the parsed value was made by this process: kept until saved
  kStoredRow = 128,  // the object has a row in the database
};

constexpr uint8_t plainBit(int key) { return static_cast<uint8_t>(1u << key); }

std::unique_ptr<char[]> copyText(std::string_view text) {
  auto copy = std::make_unique_for_overwrite<char[]>(text.size());
  std::memcpy(copy.get(), text.data(), text.size());
  return copy;
}

bool isASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Integers put in by handlers read back as doubles; a value holding one keeps
// its parsed form, so its text form stays as the handler made it.
bool holdsInteger(const Value& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_structured()) return false;
  for (const Value& child : value) {
    if (holdsInteger(child)) return true;
  }
  return false;
}

std::string objectLabel(std::string_view id) {
  return id.empty() ? std::string("(without id)") : std::string(id);
}

}  // namespace

// What most objects never need: kept apart so a slot stays small.
struct Collection::Extra {
  // The texts of the top-level keys the JSON text does not hold plainly.
  std::optional<std::string> keys[kTopLevelKeys];
  // The identifier of the object's row when it differs from the object's own.
  std::optional<std::string> rowID;
  Object generated;
  std::optional<std::vector<std::string>> stepIDs;
  // The row's text when the object's pending change began.
  std::optional<std::string> stored;

  bool holdsRowInfo() const {
    return rowID || !generated.is_null() || stepIDs || stored;
  }
};

struct Collection::Slot {
  const char* text = nullptr;
  size_t length = 0;
  // The text's memory, unless the collection's arena holds it.
  std::unique_ptr<char[]> owned;
  uint32_t keyOffset[kTopLevelKeys] = {};
  uint32_t keyLength[kTopLevelKeys] = {};
  uint8_t flags = 0;
  mutable std::unique_ptr<Object> parsed;
  std::unique_ptr<Extra> extra;

  std::string_view view() const { return {text, length}; }
  Extra& ensureExtra() {
    if (!extra) extra = std::make_unique<Extra>();
    return *extra;
  }
  // The text form of a top-level key's value ("" when absent or null).
  std::string_view keyText(int key) const {
    if (flags & plainBit(key)) return view().substr(keyOffset[key], keyLength[key]);
    if (extra && extra->keys[key]) return *extra->keys[key];
    return {};
  }
  // Takes what the scan found out about the text; values the text does not
  // hold plainly are read from `object`.
  void learn(const CanonicalScan& scan, const Object* object) {
    if (scan.ascii) flags |= kASCII;
    for (int key = 0; key < kTopLevelKeys; ++key) {
      const TopLevelText& found = scan.keys[key];
      if (found.plain) {
        flags |= plainBit(key);
        keyOffset[key] = static_cast<uint32_t>(found.offset);
        keyLength[key] = static_cast<uint32_t>(found.length);
      } else if (found.present) {
        ensureExtra().keys[key] = argString(*object, kTopLevelKeyNames[key]);
      }
    }
  }
  // Reads every key from the value (for texts a scan could not read).
  void learnFrom(const Object& object) {
    for (int key = 0; key < kTopLevelKeys; ++key) {
      ensureExtra().keys[key] = argString(object, kTopLevelKeyNames[key]);
    }
  }
};

struct Collection::Segment {
  // The lower-cased texts of the segment's objects, each followed by a NUL
  // byte, which JSON text never holds (control characters are escaped). Made
  // at load in the collection's arena; the first change moves it into `owned`.
  const char* loaded = nullptr;
  size_t loadedSize = 0;
  std::string owned;
  std::string_view text() const {
    return loaded != nullptr ? std::string_view(loaded, loadedSize) : std::string_view(owned);
  }
  std::string& writable() {
    if (loaded != nullptr) {
      owned.assign(loaded, loadedSize);
      loaded = nullptr;
    }
    return owned;
  }
  // Where each object's text ends (the position of its NUL).
  std::vector<size_t> ends;
  // A bit for every run of three bytes that occurs in `lowered` (hashed; a
  // set bit may also stand for others). A segment lacking a bit of one of a
  // query's triples cannot hold a match and is not scanned, which keeps a
  // search that finds little from reading the whole workspace.
  std::vector<uint64_t> triples = std::vector<uint64_t>(kTripleWords);

  static size_t tripleBit(const char* at) {
    uint32_t triple = static_cast<uint32_t>(static_cast<unsigned char>(at[0])) << 16 |
                      static_cast<uint32_t>(static_cast<unsigned char>(at[1])) << 8 |
                      static_cast<unsigned char>(at[2]);
    return (triple * 2654435761u) >> (32 - kTripleBitsLog2);
  }
  // Notes the triples that start in [from, to).
  void noteTriples(size_t from, size_t to) {
    std::string_view lowered = text();
    for (size_t i = from; i < to && i + 2 < lowered.size(); ++i) {
      size_t bit = tripleBit(lowered.data() + i);
      triples[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }
  bool mayHold(std::string_view term) const {
    for (size_t i = 0; i + 2 < term.size(); ++i) {
      size_t bit = tripleBit(term.data() + i);
      if (!(triples[bit / 64] & (uint64_t{1} << (bit % 64)))) return false;
    }
    return true;
  }
};

namespace {

// Puts a copy of `text` into `stored`: in the arena when one is given.
Status keepText(StoredText& stored, std::string_view text, TextArena* arena) {
  if (arena != nullptr) {
    stored.text = arena->copy(text);
    if (stored.text == nullptr) return fail("out of memory");
  } else {
    stored.owned = copyText(text);
    stored.text = stored.owned.get();
  }
  stored.length = text.size();
  return Status::OK();
}

Result<StoredText> prepareStoredInto(std::string_view data, std::string_view rowID,
                                     TextArena* arena) {
  StoredText stored;
  Status kept;
  if (scanCanonicalObject(data, kMaxStoredDepth, &stored.scan)) {
    kept = keepText(stored, data, arena);
  } else {
    auto parsed = parseJSON(data, kMaxStoredDepth);
    if (!parsed.ok()) return parsed.status();
    if (!parsed->is_object()) return fail("data is not a JSON object");
    std::string text = toJSON(*parsed);
    // What the writer wrote from a parsed value is canonical; the scan finds
    // where the indexed keys stand.
    scanCanonicalObject(text, kMaxStoredDepth, &stored.scan);
    kept = keepText(stored, text, arena);
    stored.parsed = std::make_unique<Object>(std::move(*parsed));
  }
  if (!kept.ok()) return kept;
  const TopLevelText& id = stored.scan.key(TopLevelKey::kID);
  std::string_view text(stored.text, stored.length);
  if (id.plain) {
    if (text.substr(id.offset, id.length) != rowID) stored.rowID = std::string(rowID);
  } else {
    Object read;
    const Object* object = stored.parsed.get();
    if (object == nullptr) {
      read = *parseJSON(text, kMaxStoredDepth);
      object = &read;
    }
    if (argString(*object, "id") != rowID) stored.rowID = std::string(rowID);
  }
  return stored;
}

}  // namespace

Result<StoredText> prepareStored(std::string_view data, std::string_view rowID) {
  return prepareStoredInto(data, rowID, nullptr);
}

Collection::Collection(std::string kind) : kind_(std::move(kind)) {}
Collection::Collection(Collection&&) noexcept = default;
Collection& Collection::operator=(Collection&&) noexcept = default;
Collection::~Collection() = default;

size_t Collection::size() const { return slots_.size(); }

Object Collection::parse(const Slot& slot) {
  // Texts are checked when they are taken in, so they always read.
  auto parsed = parseJSON(slot.view(), kMaxStoredDepth);
  return parsed.ok() ? std::move(*parsed) : emptyObject();
}

const Object& Collection::at(size_t position) const {
  const Slot& slot = slots_.at(position);
  if (!slot.parsed) {
    slot.parsed = std::make_unique<Object>(parse(slot));
    parsedPositions_.push_back(position);
  }
  return *slot.parsed;
}

std::string_view Collection::text(size_t position) const { return slots_.at(position).view(); }

const Object& Collection::Iterator::operator*() const {
  const Slot& slot = collection_->slots_[position_];
  if (slot.parsed) return *slot.parsed;
  if (!visited_) visited_ = parse(slot);
  return *visited_;
}

std::vector<Object> Collection::toList() const {
  std::vector<Object> list;
  list.reserve(slots_.size());
  for (const Object& object : *this) list.push_back(object);
  return list;
}

std::string_view Collection::slotID(const Slot& slot) {
  return slot.keyText(static_cast<int>(TopLevelKey::kID));
}

std::string_view Collection::slotName(const Slot& slot) {
  return slot.keyText(static_cast<int>(TopLevelKey::kName));
}

std::string_view Collection::idOf(size_t position) const { return slotID(slots_[position]); }

std::string_view Collection::nameOf(size_t position) const { return slotName(slots_[position]); }

std::string_view Collection::keyText(size_t position, TopLevelKey key) const {
  return slots_.at(position).keyText(static_cast<int>(key));
}

std::string_view Collection::rowIDOf(size_t position) const {
  const Slot& slot = slots_[position];
  if (!(slot.flags & kStoredRow)) return {};
  if (slot.extra && slot.extra->rowID) return *slot.extra->rowID;
  return idOf(position);
}

std::optional<size_t> Collection::findID(std::string_view id) const {
  auto it = ids_.find(id);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::optional<size_t> Collection::findName(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

void Collection::search(const SearchQuery& query,
                        const std::function<bool(size_t)>& visit) const {
  if (query.blank()) {
    for (size_t position = 0; position < slots_.size(); ++position) {
      if (!visit(position)) return;
    }
    return;
  }
  // The longest term is the rarest, as a rule: it is looked for first, and the
  // others only inside the objects that hold it.
  std::string_view anchor;
  for (std::string_view term : query.terms()) {
    // Stored JSON text holds no NUL byte, so such a term matches nothing.
    if (term.find('\0') != std::string_view::npos) return;
    if (term.size() > anchor.size()) anchor = term;
  }
  for (size_t s = 0; s < segments_.size(); ++s) {
    const Segment& segment = segments_[s];
    bool possible = true;
    for (std::string_view term : query.terms()) possible = possible && segment.mayHold(term);
    if (!possible) continue;
    std::string_view lowered = segment.text();
    const char* base = lowered.data();
    size_t from = 0;
    while (from < lowered.size()) {
      const void* hit = memmem(base + from, lowered.size() - from, anchor.data(), anchor.size());
      if (hit == nullptr) break;
      size_t offset = static_cast<size_t>(static_cast<const char*>(hit) - base);
      size_t k = static_cast<size_t>(
          std::upper_bound(segment.ends.begin(), segment.ends.end(), offset) -
          segment.ends.begin());
      size_t start = k == 0 ? 0 : segment.ends[k - 1] + 1;
      size_t end = segment.ends[k];
      if (query.matches(std::string_view(base + start, end - start)) &&
          !visit(s * kSegmentSlots + k)) {
        return;
      }
      from = end + 1;
    }
  }
}

Result<Collection::Slot> Collection::slotFromObject(Object object) const {
  // The store reads what it keeps of every object; no tool argument is read here.
  NotArgumentReads storeReads;
  std::string text = toJSON(object);
  CanonicalScan scan;
  bool canonical = scanCanonicalObject(text, kMaxStoredDepth, &scan);
  int depth = canonical ? scan.depth : jsonDepth(object);
  if (text.size() > kMaxStoredObjectBytes) {
    return fail(kind_ + " too large to store: " + objectLabel(argString(object, "id")) + " takes " +
                std::to_string(text.size()) + " bytes as JSON text, more than " +
                std::to_string(kMaxStoredObjectBytes));
  }
  if (depth > kMaxStoredDepth) {
    return fail(kind_ + " nested too deeply to store: " + objectLabel(argString(object, "id")) +
                " nests " + std::to_string(depth) + " levels, more than " +
                std::to_string(kMaxStoredDepth));
  }
  Slot slot;
  slot.owned = copyText(text);
  slot.text = slot.owned.get();
  slot.length = text.size();
  if (canonical) {
    slot.learn(scan, &object);
  } else {
    // Values holding integers beyond a double's exact range, or not objects.
    if (isASCII(text)) slot.flags |= kASCII;
    slot.learnFrom(object);
  }
  slot.flags |= kOwnValue;
  slot.parsed = std::make_unique<Object>(std::move(object));
  return slot;
}

Collection::Slot Collection::slotFromStored(StoredText row) {
  Slot slot;
  slot.text = row.text;
  slot.owned = std::move(row.owned);
  slot.length = row.length;
  const Object* object = row.parsed.get();
  Object read;
  bool needsValue = false;
  for (const TopLevelText& key : row.scan.keys) needsValue = needsValue || (key.present && !key.plain);
  if (object == nullptr && needsValue) {
    read = parse(slot);
    object = &read;
  }
  slot.learn(row.scan, object);
  slot.flags |= kStoredRow;
  if (row.rowID) {
    slot.ensureExtra().rowID = std::move(row.rowID);
    ++rowIDOverrides_;
  }
  return slot;
}

void Collection::markChanged(size_t position) {
  Slot& slot = slots_[position];
  if (slot.flags & kChanged) return;
  slot.flags |= kChanged;
  changed_.push_back(position);
}

void Collection::unmarkChanged(size_t position) {
  Slot& slot = slots_[position];
  if (!(slot.flags & kChanged)) return;
  slot.flags &= static_cast<uint8_t>(~kChanged);
  changed_.erase(std::find(changed_.begin(), changed_.end(), position));
}

bool Collection::isChanged(size_t position) const {
  return (slots_.at(position).flags & kChanged) != 0;
}

void Collection::indexSlot(size_t position) {
  // The first object holding a key is the one found by it.
  auto claim = [&](std::unordered_map<std::string_view, uint32_t>& index, std::string_view key) {
    auto [it, added] = index.emplace(key, static_cast<uint32_t>(position));
    if (added) return;
    sharedKeys_ = true;
    if (it->second > position) {
      index.erase(it);
      index.emplace(key, static_cast<uint32_t>(position));
    }
  };
  claim(ids_, idOf(position));
  std::string_view name = nameOf(position);
  if (!name.empty()) claim(names_, name);
}

void Collection::unindexSlot(size_t position) {
  // Index keys point into the slot's text and its extra: the entries go
  // before either is freed. When another object holds the same key, the
  // first of them takes the entry over.
  auto release = [&](std::unordered_map<std::string_view, uint32_t>& index, std::string_view key,
                     std::string_view (Collection::*keyOf)(size_t) const) {
    auto it = index.find(key);
    if (it == index.end() || it->second != position) return;
    index.erase(it);
    if (!sharedKeys_) return;
    for (size_t other = 0; other < slots_.size(); ++other) {
      if (other == position || (this->*keyOf)(other) != key) continue;
      index.emplace((this->*keyOf)(other), static_cast<uint32_t>(other));
      return;
    }
  };
  release(ids_, idOf(position), &Collection::idOf);
  std::string_view name = nameOf(position);
  if (!name.empty()) release(names_, name, &Collection::nameOf);
}

void Collection::rebuildIndexes() {
  ids_.clear();
  names_.clear();
  sharedKeys_ = false;
  ids_.reserve(slots_.size());
  for (size_t position = 0; position < slots_.size(); ++position) indexSlot(position);
}

void Collection::addSearchText(size_t position) {
  size_t s = position / kSegmentSlots;
  if (s == segments_.size()) {
    segments_.emplace_back();
    segments_.back().ends.reserve(kSegmentSlots);
  }
  Segment& segment = segments_[s];
  const Slot& slot = slots_[position];
  std::string& lowered = segment.writable();
  size_t start = lowered.size();
  appendLowered(lowered, slot.view(), (slot.flags & kASCII) != 0);
  segment.noteTriples(start, lowered.size());
  segment.ends.push_back(lowered.size());
  lowered.push_back('\0');
  if (words_) words_->put(position, slot.view());
}

void Collection::updateSearchText(size_t position) {
  Segment& segment = segments_[position / kSegmentSlots];
  size_t k = position % kSegmentSlots;
  size_t start = k == 0 ? 0 : segment.ends[k - 1] + 1;
  size_t end = segment.ends[k];
  const Slot& slot = slots_[position];
  std::string fresh;
  appendLowered(fresh, slot.view(), (slot.flags & kASCII) != 0);
  segment.writable().replace(start, end - start, fresh);
  // Bits of the old text stay set: they only cost a scan that finds nothing.
  segment.noteTriples(start, start + fresh.size());
  for (size_t j = k; j < segment.ends.size(); ++j) {
    segment.ends[j] = segment.ends[j] - end + start + fresh.size();
  }
  if (words_) words_->put(position, slot.view());
}

void Collection::rebuildSegmentsFrom(size_t position) {
  segments_.resize(std::min(segments_.size(), position / kSegmentSlots));
  for (size_t first = segments_.size() * kSegmentSlots; first < slots_.size();
       first += kSegmentSlots) {
    size_t last = std::min(first + kSegmentSlots, slots_.size());
    // Each segment's text is made in one piece in the arena. Lower-casing
    // keeps the length of ASCII text; other text is lowered first to learn it.
    std::vector<std::string> others;
    size_t bytes = 0;
    for (size_t q = first; q < last; ++q) {
      const Slot& slot = slots_[q];
      if (slot.flags & kASCII) {
        bytes += slot.length + 1;
      } else {
        others.push_back(toLower(slot.view()));
        bytes += others.back().size() + 1;
      }
    }
    char* out = arena_.allocate(bytes);
    Segment& segment = segments_.emplace_back();
    segment.ends.reserve(kSegmentSlots);
    if (out == nullptr) {
      for (size_t q = first; q < last; ++q) addSearchText(q);
      continue;
    }
    size_t at = 0, other = 0;
    for (size_t q = first; q < last; ++q) {
      const Slot& slot = slots_[q];
      if (slot.flags & kASCII) {
        for (size_t i = 0; i < slot.length; ++i) {
          char c = slot.text[i];
          out[at + i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
        at += slot.length;
      } else {
        const std::string& lowered = others[other++];
        std::memcpy(out + at, lowered.data(), lowered.size());
        at += lowered.size();
      }
      segment.ends.push_back(at);
      out[at++] = '\0';
    }
    segment.loaded = out;
    segment.loadedSize = bytes;
    segment.noteTriples(0, bytes);
  }
}

void Collection::place(size_t position, Slot fresh) {
  Slot& old = slots_[position];
  // The row's bookkeeping stays with the position; what the text says comes new.
  if (old.extra && old.extra->holdsRowInfo()) {
    Extra& extra = fresh.ensureExtra();
    extra.rowID = std::move(old.extra->rowID);
    extra.generated = std::move(old.extra->generated);
    extra.stepIDs = std::move(old.extra->stepIDs);
    extra.stored = std::move(old.extra->stored);
  }
  fresh.flags |= old.flags & (kChanged | kStoredRow);
  // The row keeps the identifier it is stored under when the object's changes.
  if ((old.flags & kStoredRow) && !(fresh.extra && fresh.extra->rowID) &&
      slotID(old) != slotID(fresh)) {
    fresh.ensureExtra().rowID = std::string(slotID(old));
    ++rowIDOverrides_;
  }

  unindexSlot(position);
  old = std::move(fresh);
  indexSlot(position);
  updateSearchText(position);
}

Status Collection::append(Object object) {
  auto slot = slotFromObject(std::move(object));
  if (!slot.ok()) return slot.status();
  size_t position = slots_.size();
  slots_.push_back(std::move(*slot));
  indexSlot(position);
  addSearchText(position);
  markChanged(position);
  return Status::OK();
}

Status Collection::replace(size_t position, Object object) {
  auto slot = slotFromObject(std::move(object));
  if (!slot.ok()) return slot.status();
  Slot& old = slots_.at(position);
  // Keep the row's text while the change is pending, so a write of the same
  // row by another process can be told from it.
  if ((old.flags & kStoredRow) && !(old.flags & kChanged)) {
    old.ensureExtra().stored = std::string(old.view());
  }
  place(position, std::move(*slot));
  markChanged(position);
  return Status::OK();
}

Status Collection::assign(std::vector<Object> objects) {
  std::vector<Slot> slots;
  slots.reserve(objects.size());
  for (Object& object : objects) {
    auto slot = slotFromObject(std::move(object));
    if (!slot.ok()) return slot.status();
    slots.push_back(std::move(*slot));
  }
  clear();
  slots_ = std::move(slots);
  rebuildIndexes();
  rebuildSegmentsFrom(0);
  rewrite_ = true;
  return Status::OK();
}

void Collection::dropParsed() {
  for (size_t position : parsedPositions_) {
    if (position < slots_.size() && !(slots_[position].flags & kOwnValue)) {
      slots_[position].parsed.reset();
    }
  }
  parsedPositions_.clear();
}

Collection::Row Collection::row(size_t position) const {
  const Slot& slot = slots_.at(position);
  Row row{std::string(rowIDOf(position)), emptyObject(), std::nullopt};
  if (slot.extra) {
    if (!slot.extra->generated.is_null()) row.generated = slot.extra->generated;
    row.stepIDs = slot.extra->stepIDs;
  }
  return row;
}

std::optional<std::string_view> Collection::storedText(size_t position) const {
  const Slot& slot = slots_.at(position);
  if (slot.extra && slot.extra->stored) return std::string_view(*slot.extra->stored);
  if ((slot.flags & kStoredRow) && !(slot.flags & kChanged)) return slot.view();
  return std::nullopt;
}

void Collection::markSaved(std::vector<std::pair<size_t, Row>> written) {
  for (auto& [position, row] : written) {
    Slot& slot = slots_.at(position);
    slot.flags |= kStoredRow;
    bool hadOverride = slot.extra && slot.extra->rowID;
    bool override = row.id != idOf(position);
    if (override || !row.generated.empty() || row.stepIDs || slot.extra) {
      Extra& extra = slot.ensureExtra();
      extra.rowID = override ? std::optional<std::string>(std::move(row.id)) : std::nullopt;
      extra.generated = row.generated.empty() ? Object() : std::move(row.generated);
      extra.stepIDs = std::move(row.stepIDs);
      extra.stored.reset();
    }
    rowIDOverrides_ += static_cast<size_t>(override) - static_cast<size_t>(hadOverride);
  }
  for (size_t position : changed_) {
    Slot& slot = slots_[position];
    slot.flags &= static_cast<uint8_t>(~kChanged);
    // Once saved, a value is read again from its text when next needed, unless
    // it holds integers, whose text form reading back would change.
    if ((slot.flags & kOwnValue) && !(slot.parsed && holdsInteger(*slot.parsed))) {
      slot.flags &= static_cast<uint8_t>(~kOwnValue);
      parsedPositions_.push_back(position);
    }
  }
  changed_.clear();
  rewrite_ = false;
}

void Collection::clear() {
  slots_.clear();
  arena_.clear();
  segments_.clear();
  words_.reset();
  ids_.clear();
  names_.clear();
  changed_.clear();
  parsedPositions_.clear();
  rowIDOverrides_ = 0;
  sharedKeys_ = false;
  rewrite_ = false;
}

Status Collection::loadRow(std::string_view data, std::string_view rowID) {
  auto row = prepareStoredInto(data, rowID, &arena_);
  if (!row.ok()) return row.status();
  slots_.push_back(slotFromStored(std::move(*row)));
  return Status::OK();
}

void Collection::reserve(size_t rows) { slots_.reserve(rows); }

void Collection::finishLoad(const std::vector<uint32_t>& order) {
  bool inOrder = true;
  for (size_t i = 0; i < order.size() && inOrder; ++i) inOrder = order[i] == i;
  if (!inOrder) {
    std::vector<Slot> ordered;
    ordered.reserve(slots_.size());
    for (uint32_t position : order) ordered.push_back(std::move(slots_[position]));
    slots_ = std::move(ordered);
  }
  rebuildIndexes();
  rebuildSegmentsFrom(0);
}

std::optional<size_t> Collection::findRow(std::string_view rowID) const {
  if (auto position = findID(rowID); position && rowIDOf(*position) == rowID) return position;
  if (rowIDOverrides_ == 0 && !findID("")) return std::nullopt;
  for (size_t position = 0; position < slots_.size(); ++position) {
    if (rowIDOf(position) == rowID) return position;
  }
  return std::nullopt;
}

void Collection::takeStored(std::optional<size_t> position, StoredText row) {
  Slot slot = slotFromStored(std::move(row));
  if (!position) {
    size_t at = slots_.size();
    slots_.push_back(std::move(slot));
    indexSlot(at);
    addSearchText(at);
    return;
  }
  unmarkChanged(*position);
  unindexSlot(*position);
  Slot& old = slots_[*position];
  // The stored row replaces whatever this process noted of the object.
  if (old.extra && old.extra->rowID) --rowIDOverrides_;
  old.extra.reset();
  old.flags &= static_cast<uint8_t>(~(kStoredRow | kOwnValue));
  place(*position, std::move(slot));
}

void Collection::remove(size_t position) {
  unmarkChanged(position);
  dropParsed();
  if (slots_[position].extra && slots_[position].extra->rowID) --rowIDOverrides_;
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(position));
  if (words_) words_->erase(position);
  for (size_t& changed : changed_) {
    if (changed > position) --changed;
  }
  rebuildIndexes();
  rebuildSegmentsFrom(position);
}

bool Collection::discardChange(size_t position) {
  // A collection replaced as a whole writes every object, changed or not.
  if (!rewrite_ && !(slots_.at(position).flags & kChanged)) return false;
  std::optional<std::string_view> stored = storedText(position);
  if (!stored) {
    remove(position);
    return true;
  }
  auto row = prepareStored(*stored, rowIDOf(position));
  if (!row.ok()) return false;
  takeStored(position, std::move(*row));
  return true;
}

void Collection::restorePending(std::optional<size_t> position, Object object, const Row& row,
                                std::optional<std::string> storedText) {
  // The object was accepted when it was first changed, so it is accepted again.
  auto made = slotFromObject(std::move(object));
  if (!made.ok()) return;
  Slot slot = std::move(*made);
  if (!row.id.empty()) {
    slot.flags |= kStoredRow;
    if (row.id != slotID(slot)) {
      slot.ensureExtra().rowID = row.id;
      ++rowIDOverrides_;
    }
  }
  if (!row.generated.empty()) slot.ensureExtra().generated = row.generated;
  if (row.stepIDs) slot.ensureExtra().stepIDs = row.stepIDs;
  if (storedText) slot.ensureExtra().stored = std::move(storedText);
  if (!position) {
    size_t at = slots_.size();
    slots_.push_back(std::move(slot));
    indexSlot(at);
    addSearchText(at);
    markChanged(at);
    return;
  }
  unindexSlot(*position);
  Slot& old = slots_[*position];
  if (old.extra && old.extra->rowID) --rowIDOverrides_;
  old.extra.reset();
  old.flags &= static_cast<uint8_t>(~(kStoredRow | kChanged));
  place(*position, std::move(slot));
  markChanged(*position);
}

}  // namespace sorrel
