// The whole content of one workspace, held in memory as collections of objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/value.h"

namespace sorrel {

// An ordered list of objects. Every change goes through append, replace or
// assign, so that the store can tell what changed since the last save.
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

  // Adds an object at the end.
  void append(Object object) { items_.push_back(std::move(object)); }
  // Replaces the object at `position` (which must exist).
  void replace(size_t position, Object object) { items_.at(position) = std::move(object); }
  // Replaces the whole content.
  void assign(std::vector<Object> objects) { items_ = std::move(objects); }

 private:
  std::vector<Object> items_;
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
