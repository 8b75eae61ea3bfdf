#include "store/state.h"

#include "format/unicode.h"

namespace sorrel {

std::optional<size_t> Collection::findID(std::string_view id) const {
  auto it = idIndex_.find(std::string(id));
  if (it == idIndex_.end()) return std::nullopt;
  return it->second;
}

const std::string& Collection::searchText(size_t position) const {
  std::optional<std::string>& text = searchTexts_.at(position);
  if (!text) text = toLower(jsonSummary(items_[position]));
  return *text;
}

void Collection::indexID(size_t position) {
  std::string id = argString(items_[position], "id");
  auto [it, inserted] = idIndex_.emplace(std::move(id), position);
  if (!inserted && it->second > position) it->second = position;
}

void Collection::rebuildIndex() {
  idIndex_.clear();
  for (size_t i = 0; i < items_.size(); ++i) indexID(i);
}

void Collection::markChanged(size_t position) {
  if (!isChanged_[position]) {
    isChanged_[position] = true;
    changed_.push_back(position);
  }
}

void Collection::append(Object object) {
  items_.push_back(std::move(object));
  rows_.emplace_back();
  searchTexts_.emplace_back();
  isChanged_.push_back(false);
  indexID(items_.size() - 1);
  markChanged(items_.size() - 1);
}

void Collection::replace(size_t position, Object object) {
  std::string oldID = argString(items_.at(position), "id");
  items_[position] = std::move(object);
  searchTexts_[position].reset();
  if (argString(items_[position], "id") != oldID) {
    // Identifiers rarely change; rebuilding keeps "first match wins" exact.
    rebuildIndex();
  }
  markChanged(position);
}

void Collection::assign(std::vector<Object> objects) {
  items_ = std::move(objects);
  rows_.assign(items_.size(), Row{});
  searchTexts_.assign(items_.size(), std::nullopt);
  isChanged_.assign(items_.size(), false);
  changed_.clear();
  rebuildIndex();
  rewrite_ = true;
}

void Collection::loadStored(std::vector<Object> objects) {
  assign(std::move(objects));
  for (size_t i = 0; i < items_.size(); ++i) rows_[i].id = argString(items_[i], "id");
  rewrite_ = false;
}

void Collection::restorePending(Object object, const Row& row) {
  std::optional<size_t> position;
  if (!row.id.empty()) position = findID(row.id);
  if (position) {
    rows_[*position].generated = row.generated;
    replace(*position, std::move(object));
    return;
  }
  append(std::move(object));
  rows_.back() = row;
}

void Collection::markSaved(std::vector<std::pair<size_t, Row>> written) {
  for (auto& [position, row] : written) rows_.at(position) = std::move(row);
  for (size_t position : changed_) isChanged_[position] = false;
  changed_.clear();
  rewrite_ = false;
}

std::vector<StoredCollection> storedCollections(State& s) {
  return {
      {"records", &s.records},
      {"artifacts", &s.artifacts},
      {"capabilities", &s.capabilities},
      {"actions", &s.actions},
      {"triggers", &s.triggers},
      {"runs", &s.runs},
      {"proposals", &s.proposals},
      {"packages", &s.packages},
      {"fabric_agents", &s.fabric.agents},
      {"fabric_sessions", &s.fabric.sessions},
      {"fabric_events", &s.fabric.events},
      {"fabric_messages", &s.fabric.messages},
      {"fabric_claims", &s.fabric.claims},
      {"fabric_health", &s.fabric.health},
      {"receipts", &s.fabric.receipts},
      {"fabric_evidence", &s.fabric.evidence},
  };
}

}  // namespace sorrel
