/*
 * Turns objects into slots of JSON text and keeps two indexes in step with them. Writes first pass
 * through slotFromObject, which may refuse an object; only then does push, place or assign touch
 * the slots, followed by the key index and the search index, both of which refer to objects by
 * position. Lookups hand the slots to those indexes, while at() parses a slot on demand and notes
 * its position so that dropParsed can release the value later.
 */
#include "store/collection.h"

#include "store/object_slot.h"
#include "store/word_index.h"

namespace sorrel {

size_t Collection::size() const { return slots_.size(); }

// Fills a cache although it is const: the first call parses the text and notes the position once,
// later calls return the same value. A position past the end throws std::out_of_range.
const Object& Collection::at(size_t position) const {
  const ObjectSlot& slot = slots_.at(position);
  if (!slot.parsed) {
    slot.parsed = std::make_unique<Object>(slot.read());
    parsedPositions_.push_back(position);
  }
  return *slot.parsed;
}

std::string_view Collection::text(size_t position) const { return slots_.at(position).view(); }

const Object& Collection::Iterator::operator*() const {
  const ObjectSlot& slot = collection_->slots_[position_];
  if (slot.parsed) return *slot.parsed;
  // Keeps the parsed value in the iterator, so dereferencing twice at one position parses once,
  // and moving on frees it.
  if (!visited_) visited_ = slot.read();
  return *visited_;
}

std::vector<Object> Collection::toList() const {
  std::vector<Object> list;
  list.reserve(slots_.size());
  for (const Object& object : *this) list.push_back(object);
  return list;
}

std::string_view Collection::keyText(size_t position, TopLevelKey key) const {
  return slots_.at(position).keyText(static_cast<int>(key));
}

std::optional<std::string_view> Collection::valueText(size_t position, TopLevelValue key) const {
  return slots_.at(position).valueText(key);
}

// Empty for an object with no stored row. Otherwise an identifier recorded in the slot's extra
// wins over the object's own, which may have changed since the row was written.
std::string_view Collection::rowIDOf(size_t position) const {
  const ObjectSlot& slot = slots_[position];
  if (!(slot.flags & kStoredRow)) return {};
  if (slot.extra && slot.extra->rowID) return *slot.extra->rowID;
  return slot.id();
}

std::optional<size_t> Collection::findID(std::string_view id) const {
  return keys_.findID(slots_, id);
}

std::optional<size_t> Collection::findName(std::string_view name) const {
  return keys_.findName(slots_, name);
}

void Collection::search(const SearchQuery& query, const std::function<bool(size_t)>& visit) const {
  search_.search(query, slots_, visit);
}

bool Collection::matches(size_t position, const SearchQuery& query) const {
  return search_.matches(query, slots_, position);
}

std::vector<size_t> Collection::positionsWhere(
    GroupedBy grouping, const std::function<bool(std::string_view)>& wanted) const {
  return keys_.groups().positionsWhere(slots_, grouping, wanted);
}

void Collection::markWhere(GroupedBy grouping, const std::function<bool(std::string_view)>& wanted,
                           std::vector<uint64_t>& marked) const {
  keys_.groups().markWhere(slots_, grouping, wanted, marked);
}

std::vector<size_t> Collection::positionsOfID(std::string_view id) const {
  return keys_.positionsOfID(slots_, id);
}

size_t Collection::countLacking(std::initializer_list<TopLevelValue> values) const {
  unsigned bits = 0;
  // Each value sets the bit of its enum number, so numbers 0 and 2 would give the mask 5.
  for (TopLevelValue value : values) bits |= 1u << static_cast<int>(value);
  return keys_.countLacking(bits);
}

const WordIndex& Collection::words() const { return search_.words(slots_); }

void Collection::place(size_t position, ObjectSlot fresh) {
  ObjectSlot& old = slots_[position];
  // The row's bookkeeping stays with the position; what the text says comes new.
  if (old.extra && old.extra->holdsRowInfo()) {
    SlotExtra& extra = fresh.ensureExtra();
    extra.rowID = std::move(old.extra->rowID);
    extra.generated = std::move(old.extra->generated);
    extra.stepIDs = std::move(old.extra->stepIDs);
    extra.stored = std::move(old.extra->stored);
  }
  fresh.flags |= old.flags & (kChanged | kStoredRow);
  // The row keeps the identifier it is stored under when the object's changes.
  if ((old.flags & kStoredRow) && !(fresh.extra && fresh.extra->rowID) && old.id() != fresh.id()) {
    fresh.ensureExtra().rowID = std::string(old.id());
    ++rowIDOverrides_;
  }

  // The key index must drop the position while the old slot is still there to read, and add it
  // again once the new one is in place.
  keys_.remove(slots_, position);
  old = std::move(fresh);
  keys_.add(slots_, position);
  search_.update(slots_, position);
}

void Collection::push(ObjectSlot slot) {
  size_t position = slots_.size();
  slots_.push_back(std::move(slot));
  keys_.add(slots_, position);
  search_.add(slots_, position);
}

Status Collection::append(Object object) {
  auto slot = slotFromObject(std::move(object), kind_);
  if (!slot.ok()) return slot.status();
  push(std::move(*slot));
  markChanged(slots_.size() - 1);
  return Status::OK();
}

Status Collection::replace(size_t position, Object object) {
  auto slot = slotFromObject(std::move(object), kind_);
  if (!slot.ok()) return slot.status();
  ObjectSlot& old = slots_.at(position);
  // Keep the row's text while the change is pending, so a write of the same
  // row by another process can be told from it.
  if ((old.flags & kStoredRow) && !(old.flags & kChanged)) {
    old.ensureExtra().stored = std::string(old.view());
  }
  place(position, std::move(*slot));
  markChanged(position);
  return Status::OK();
}

// Builds every slot before clearing, so one refused object leaves the present content untouched.
Status Collection::assign(std::vector<Object> objects) {
  std::vector<ObjectSlot> slots;
  slots.reserve(objects.size());
  for (Object& object : objects) {
    auto slot = slotFromObject(std::move(object), kind_);
    if (!slot.ok()) return slot.status();
    slots.push_back(std::move(*slot));
  }
  clear();
  slots_ = std::move(slots);
  keys_.rebuild(slots_);
  search_.rebuild(slots_);
  rewrite_ = true;
  return Status::OK();
}

void Collection::dropParsed() {
  for (size_t position : parsedPositions_) {
    // A noted position may lie past the end if the collection has shrunk since. Slots flagged
    // kOwnValue keep their value; for the others, references obtained from at() end here.
    if (position < slots_.size() && !(slots_[position].flags & kOwnValue)) {
      slots_[position].parsed.reset();
    }
  }
  parsedPositions_.clear();
}

}  // namespace sorrel
