// The whole content of one workspace, held in memory as collections of objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "format/value.h"

namespace sorrel {

// An ordered list of objects. Every change goes through append, replace or
// assign, so the collection knows which objects changed since the last save
// (saving then writes only those) and can keep per-object caches: an index by
// identifier and the lower-cased JSON text that search matches against.
class Collection {
 public:
  const std::vector<Object>& items() const { return items_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Object& at(size_t position) const { return items_.at(position); }
  std::vector<Object>::const_iterator begin() const { return items_.begin(); }
  std::vector<Object>::const_iterator end() const { return items_.end(); }

  // The position of the first object whose "id" text equals `id` byte for byte.
  std::optional<size_t> findID(std::string_view id) const;

  // The object's JSON text, lower-cased; kept until the object changes.
  const std::string& searchText(size_t position) const;

  // Adds an object at the end.
  void append(Object object);
  // Replaces the object at `position` (which must exist).
  void replace(size_t position, Object object);
  // Replaces the whole content; the next save rewrites the whole table.
  void assign(std::vector<Object> objects);

  // What the store remembers of an object's row in the database.
  struct Row {
    // The row's identifier; empty until the object was first written.
    std::string id;
    // Values the store filled in when it first wrote the object (an identifier
    // or timestamps the object lacked); reused so they are generated only once.
    Object generated;
    // For runs: the identifiers of the step rows last written for this run.
    std::vector<std::string> stepIDs;
  };

  // For the store: whether the whole table must be rewritten, and which
  // positions changed since the last successful save.
  bool needsRewrite() const { return rewrite_; }
  const std::vector<size_t>& changed() const { return changed_; }
  const Row& row(size_t position) const { return rows_.at(position); }
  // Marks everything saved, with the rows as written.
  void markSaved(std::vector<std::pair<size_t, Row>> written);
  // Lays an unsaved change over freshly loaded content: replaces the object
  // stored under the row's identifier, or appends it; either way it stays changed.
  void restorePending(Object object, const Row& row);
  // Takes objects that were just read from their table, each stored under its "id".
  void loadStored(std::vector<Object> objects);

 private:
  void markChanged(size_t position);
  void indexID(size_t position);
  void rebuildIndex();

  std::vector<Object> items_;
  std::vector<Row> rows_;
  mutable std::vector<std::optional<std::string>> searchTexts_;
  std::unordered_map<std::string, size_t> idIndex_;
  std::vector<size_t> changed_;
  std::vector<bool> isChanged_;
  bool rewrite_ = false;
};

struct FabricState {
  Collection agents;
  Collection sessions;
  Collection events;
  Collection messages;
  Collection claims;
  Collection health;
  Collection receipts;
  Collection evidence;
};

struct State {
  std::string version;
  std::string workspace;
  Collection records;
  Collection artifacts;
  // The older name of the capabilities list in a legacy state file; never stored.
  Collection abilities;
  Collection capabilities;
  Collection actions;
  Collection triggers;
  Collection runs;
  Collection proposals;
  FabricState fabric;
  Collection packages;
  std::string updatedAt;
};

// A stored collection and the table that holds it.
struct StoredCollection {
  const char* table;
  Collection* collection;
};

// The 16 stored collections, in the order they are loaded.
std::vector<StoredCollection> storedCollections(State& state);

}  // namespace sorrel
