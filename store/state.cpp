#include "store/state.h"


namespace sorrel {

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
