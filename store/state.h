// The whole content of one workspace, held in memory as collections of objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "format/value.h"
#include "store/collection.h"

namespace sorrel {

struct FabricState {
  Collection agents{"fabric_agent"};
  Collection sessions{"fabric_session"};
  Collection events{"fabric_event"};
  Collection messages{"fabric_message"};
  Collection claims{"fabric_claim"};
  Collection health{"fabric_health"};
  Collection receipts{"receipt"};
  Collection evidence{"fabric_evidence"};
};

struct State {
  std::string version;
  std::string workspace;
  Collection records{"record"};
  Collection artifacts{"artifact"};
  // The older name of the capabilities list in a legacy state file; never stored.
  Collection abilities{"capability"};
  Collection capabilities{"capability"};
  Collection actions{"action"};
  Collection triggers{"trigger"};
  Collection runs{"run"};
  Collection proposals{"proposal"};
  FabricState fabric;
  Collection packages{"package"};
  std::string updatedAt;
};

// A stored collection and the table that holds it.
struct StoredCollection {
  const char* table;
  Collection* collection;
};

// The 16 stored collections, in the order they are loaded and saved.
std::vector<StoredCollection> storedCollections(State& state);

// The names of every table, in the order the schema creates them: the
// metadata table, the stored collections' tables, and capability_versions,
// run_steps and relations.
const std::vector<std::string>& allTables();

// The kind and identifier prefix of objects of a table: "capabilities" gives
// "capability", "records" gives "record", names not ending in "s" stay.
std::string singular(std::string_view table);

}  // namespace sorrel
