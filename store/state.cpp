#include "store/state.h"

namespace sorrel {

namespace {

using Accessor = Collection* (*)(State&);

struct Table {
  const char* name;
  // The collection the table stores, or none for tables that are not loaded
  // (the metadata row, version snapshots, step rows, relations).
  Accessor collection;
};

// Every table of the workspace database, in the order the schema creates
// them and the collections are read and saved.
const Table kTables[] = {
    {"metadata", nullptr},
    {"records", [](State& s) { return &s.records; }},
    {"artifacts", [](State& s) { return &s.artifacts; }},
    {"capabilities", [](State& s) { return &s.capabilities; }},
    {"capability_versions", nullptr},
    {"actions", [](State& s) { return &s.actions; }},
    {"triggers", [](State& s) { return &s.triggers; }},
    {"runs", [](State& s) { return &s.runs; }},
    {"run_steps", nullptr},
    {"relations", nullptr},
    {"receipts", [](State& s) { return &s.fabric.receipts; }},
    {"fabric_agents", [](State& s) { return &s.fabric.agents; }},
    {"fabric_sessions", [](State& s) { return &s.fabric.sessions; }},
    {"fabric_events", [](State& s) { return &s.fabric.events; }},
    {"fabric_messages", [](State& s) { return &s.fabric.messages; }},
    {"fabric_claims", [](State& s) { return &s.fabric.claims; }},
    {"fabric_health", [](State& s) { return &s.fabric.health; }},
    {"fabric_evidence", [](State& s) { return &s.fabric.evidence; }},
    {"proposals", [](State& s) { return &s.proposals; }},
    {"packages", [](State& s) { return &s.packages; }},
};

}  // namespace

std::vector<StoredCollection> storedCollections(State& state) {
  std::vector<StoredCollection> stored;
  for (const Table& table : kTables) {
    if (table.collection != nullptr) stored.push_back({table.name, table.collection(state)});
  }
  return stored;
}

const std::vector<std::string>& allTables() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const Table& table : kTables) all.emplace_back(table.name);
    return all;
  }();
  return names;
}

std::string singular(std::string_view table) {
  if (table.size() >= 3 && table.substr(table.size() - 3) == "ies") {
    return std::string(table.substr(0, table.size() - 3)) + "y";
  }
  if (!table.empty() && table.back() == 's') return std::string(table.substr(0, table.size() - 1));
  return std::string(table);
}

}  // namespace sorrel
