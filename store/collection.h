// An ordered list of objects, kept compact: each object is held as its JSON
// text (in the form the writer writes) and read into a value only when a call
// needs it. Search reads the texts themselves (search_index.h). Every change
// goes through append, replace or assign, so the collection knows which
// objects changed since the last save (saving writes only those), keeps its
// indexes current, and refuses an object the store could not write or read
// back.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/canonical_json.h"
#include "format/result.h"
#include "format/search_text.h"
#include "format/value.h"
#include "store/key_index.h"
#include "store/search_index.h"
#include "store/stored_text.h"
#include "store/text_arena.h"

namespace sorrel {

struct ObjectSlot;

class Collection {
 public:
  // `kind` names the collection's objects in error messages ("record").
  explicit Collection(std::string kind = "object");
  Collection(Collection&&) noexcept;
  Collection& operator=(Collection&&) noexcept;
  ~Collection();

  size_t size() const;
  bool empty() const { return size() == 0; }
  // What the collection's objects are called in error messages ("record").
  const std::string& kind() const { return kind_; }

  // The object at `position` (which must exist). It is read from its text on
  // first use and kept until dropParsed() or until it changes, so the
  // reference lasts for the rest of a tool call.
  const Object& at(size_t position) const;

  // The object's JSON text, compact with keys in byte order.
  std::string_view text(size_t position) const;

  // Visits every object in order. Objects not yet read are read for the visit
  // only and not kept, so a scan of a large collection stays small; the
  // reference is valid until the iterator moves.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Object;
    using difference_type = std::ptrdiff_t;
    using pointer = const Object*;
    using reference = const Object&;

    Iterator(const Collection* collection, size_t position)
        : collection_(collection), position_(position) {}
    const Object& operator*() const;
    const Object* operator->() const { return &**this; }
    Iterator& operator++() {
      ++position_;
      visited_.reset();
      return *this;
    }
    bool operator==(const Iterator& other) const { return position_ == other.position_; }
    bool operator!=(const Iterator& other) const { return position_ != other.position_; }

   private:
    const Collection* collection_;
    size_t position_;
    mutable std::optional<Object> visited_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  // A copy of every object, in order.
  std::vector<Object> toList() const;

  // The text form of a top-level "id", "name", "kind", "status" or
  // "superseded_by", as argString gives it, without reading the object.
  std::string_view keyText(size_t position, TopLevelKey key) const;

  // The JSON text of a top-level "body", "summary" or "tags" as stored (""
  // when the key is absent), without reading the object; none when the object
  // must be read to learn it (its text is not in the writer's form).
  std::optional<std::string_view> valueText(size_t position, TopLevelValue key) const;

  // The position of the first object whose "id" text equals `id` byte for byte.
  std::optional<size_t> findID(std::string_view id) const;
  // The position of the first object whose "name" text equals `name` (not empty).
  std::optional<size_t> findName(std::string_view name) const;

  // Calls `visit` with the position of every object whose lower-cased JSON text
  // contains every term of the query, in collection order, until it returns
  // false. A blank query visits every object.
  void search(const SearchQuery& query, const std::function<bool(size_t)>& visit) const;

  // Whether the object at `position` matches the query as search() matches.
  bool matches(size_t position, const SearchQuery& query) const;

  // The positions, in order, of the objects holding a text of `grouping`
  // (their "kind" or "superseded_by" as keyText gives it, or any of their
  // "tags" as a list of texts) that `wanted` accepts. `wanted` is asked once
  // per distinct text, and objects without a wanted text cost nothing, so a
  // few objects of one kind among many are found quickly.
  std::vector<size_t> positionsWhere(GroupedBy grouping,
                                     const std::function<bool(std::string_view)>& wanted) const;
  // The same positions, each as bit p of `marked` (a word per 64 positions,
  // at least as many as size() needs), set; other bits are left as they are.
  void markWhere(GroupedBy grouping, const std::function<bool(std::string_view)>& wanted,
                 std::vector<uint64_t>& marked) const;
  std::vector<size_t> positionsOfKind(const std::function<bool(std::string_view)>& wanted) const {
    return positionsWhere(GroupedBy::kKind, wanted);
  }
  // Every position whose "id" text is `id`, in order (hand-written rows may
  // share one).
  std::vector<size_t> positionsOfID(std::string_view id) const;

  // How many objects hold none of `values` at the top level (each absent,
  // null or an empty text): kept as objects change, so nothing is read.
  size_t countLacking(std::initializer_list<TopLevelValue> values) const;

  // Makes up to `objects` more of what the first search would make, so it
  // can be made while the process waits for calls. True once all is made.
  bool prepareSearch(size_t objects) { return search_.prepare(slots_, objects); }

  // The words of the objects, for ranked search (word_index_ranking.h). Made
  // on first use, so a process that never ranks never pays for it, and kept
  // current with every change from then on.
  const WordIndex& words() const;

  // Adds an object at the end. Refused, with nothing changed, when the object
  // is larger or nested deeper than the store can keep.
  [[nodiscard]] Status append(Object object);
  // Replaces the object at `position` (which must exist); refused as append is.
  [[nodiscard]] Status replace(size_t position, Object object);
  // Replaces the whole content; the next save rewrites the whole table.
  [[nodiscard]] Status assign(std::vector<Object> objects);

  // Forgets the values read for objects this process has not changed; they are
  // read again from their texts when next needed. Called after every tool call.
  void dropParsed();

  // --- For the store: what was saved, and taking in stored rows. ---

  // What the store remembers of an object's row in the database.
  struct Row {
    // The row's identifier; empty until the object was first written.
    std::string id;
    // Values the store filled in when it first wrote the object (an identifier
    // or timestamps the object lacked); reused so they are generated only once.
    Object generated;
    // For runs: the identifiers of the step rows last written for this run,
    // when this process wrote them (otherwise see storedText).
    std::optional<std::vector<std::string>> stepIDs;
  };

  // Whether the whole table must be rewritten, and which positions changed
  // since the last successful save.
  bool needsRewrite() const { return rewrite_; }
  const std::vector<size_t>& changed() const { return changed_; }
  bool isChanged(size_t position) const;
  Row row(size_t position) const;
  // The text of the object's row as last read or written by this process, for
  // an object changed since; none for an object never stored.
  std::optional<std::string_view> storedText(size_t position) const;
  // Marks everything saved, with the rows as written.
  void markSaved(std::vector<std::pair<size_t, Row>> written);

  // Loading a table: clear(), beginLoad() with the number of rows expected,
  // loadRow() for every row in any order, endLoad(), which tells the rows
  // that could not be read (they are left out), then finishLoad() with the
  // order to keep the others in (their positions as loaded).
  void clear();
  void beginLoad(size_t expectedRows);
  void loadRow(std::string_view data, std::string_view rowID);
  struct UnreadableRow {
    // The row's place among the rows given to loadRow, from 0.
    size_t row;
    std::string message;
  };
  std::vector<UnreadableRow> endLoad();
  void finishLoad(const std::vector<uint32_t>& order);
  // The position of the object stored under the row identifier `rowID`.
  std::optional<size_t> findRow(std::string_view rowID) const;
  // Takes a stored row that another process wrote: replaces the object at
  // `position`, which is then unchanged and not pending, or appends it when
  // `position` is empty.
  void takeStored(std::optional<size_t> position, StoredText row);
  // Removes the object at `position` (its row is gone).
  void remove(size_t position);
  // Gives up the unsaved change at `position`: the object returns to its row
  // as last read, or goes when it was never stored. False when there was no
  // change to give up.
  bool discardChange(size_t position);
  // Lays an unsaved change back over the object at `position` (or appends it
  // when empty), keeping it pending for the next save.
  void restorePending(std::optional<size_t> position, Object object, const Row& row,
                      std::optional<std::string> storedText);

 private:
  std::string_view rowIDOf(size_t position) const;
  // The slot of a stored row, counting its row identifier override.
  ObjectSlot slotFromRow(StoredText row);
  void markChanged(size_t position);
  void unmarkChanged(size_t position);
  void place(size_t position, ObjectSlot fresh);
  // Puts `slot` at the end, indexed and searchable.
  void push(ObjectSlot slot);

  // Reads rows beside the thread that gives them, during a large load.
  class Loader;
  void prepareRow(std::string_view text, std::string_view rowID, size_t row);

  std::string kind_;
  // The texts of loaded rows; texts made later are held by their slots.
  TextArena arena_;
  std::unique_ptr<Loader> loader_;
  // The rows a load could not read so far, and how many it was given.
  std::vector<UnreadableRow> unreadable_;
  size_t loadedRows_ = 0;
  // Whether the load indexed every slot in order as it made them.
  bool keysIndexed_ = false;
  std::vector<ObjectSlot> slots_;
  SearchIndex search_;
  KeyIndex keys_;
  std::vector<size_t> changed_;
  mutable std::vector<size_t> parsedPositions_;
  // How many objects are stored under another identifier than their own.
  size_t rowIDOverrides_ = 0;
  bool rewrite_ = false;
};

}  // namespace sorrel
