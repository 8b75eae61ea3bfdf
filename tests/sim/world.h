// The simulated world: several processes (Apps) serving one workspace file,
// the steps of a schedule run against them, and the invariants checked after
// every step.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "format/value.h"
#include "server/tool_registry.h"
#include "testing/temp_dir.h"
#include "tests/sim/schedule.h"

namespace sorrel::sim {

struct Figures {
  int64_t schedules = 0;
  int64_t steps = 0;
  int64_t calls = 0;
  int64_t failedCalls = 0;
  int64_t faultyCalls = 0;
  int64_t pendingChanges = 0;
  int64_t pendingLanded = 0;
  int64_t handEdits = 0;
  int64_t syncs = 0;
};

class World {
 public:
  World(int apps, Figures* figures);
  ~World();

  // Runs one step and checks the invariants; the failure's description, if any.
  std::optional<std::string> run(const Step& step, int index);

 private:
  // What an acknowledged write left: the object with this identifier holds
  // this value under `key` (compared as text).
  struct FactKey {
    std::string table, id, key;
    auto operator<=>(const FactKey&) const = default;
  };
  // A change whose call failed but which its process still holds: it is
  // written by that process's next successful save, unless another write
  // touched its object first (then it must never appear).
  struct Pending {
    std::string table, id, key, value;
    bool step = false;  // a run step labelled `value` on run `id`
    bool doomed = false;
    int doomedAt = -1;  // the step whose write doomed it
    // The identifier of the row that write changed: the object's own, or the
    // one a held rename renamed it from.
    std::string doomedVia = {};
  };

  App& app(int index) { return *apps_[static_cast<size_t>(index)]; }
  Result<Value> call(int index, const std::string& tool, Object args);
  std::optional<std::string> runTool(const Step& step, int index);
  void holdInstead(int index, Pending held);
  std::optional<std::string> runHand(const Step& step, int index);
  std::optional<std::string> restart(int index, const Step& step);
  std::optional<std::string> importLegacy(const Step& step);

  // A consistent copy of the file as a process starting now would read it.
  std::unique_ptr<App> freshLoad(std::string* error);
  // Spares the changes doomed by this step's write when that write left
  // their object's stored row as it was.
  void spareUntouched(App& fresh);
  std::optional<std::string> checkView(int index, App& fresh);
  std::optional<std::string> checkIndexes(int index);
  std::optional<std::string> checkOrder(int index);
  std::optional<std::string> checkFacts(App& fresh);
  std::optional<std::string> checkPending(int index, App& fresh);
  std::optional<std::string> checkMemory(App& fresh);

  void acknowledge(const std::string& table, const std::string& id, const std::string& key,
                   const std::string& value, int by);
  void renamed(const std::string& table, const std::string& from, const std::string& to, int by);
  // Forgets every process's order when `to` was freed by an earlier rename.
  void orderUnknownIfTakenAgain(const std::string& table, const std::string& to);
  void touched(const std::string& table, const std::string& id, int by);
  bool holdsPending(int index, const std::string& table, const std::string& key,
                    const std::string& value, std::string* id);

  std::string handSQL(const std::string& sql, const std::vector<std::string>& params);
  std::vector<std::string> storedIDs(const std::string& table);
  // Whether the workspace file holds the named trigger.
  bool storedTrigger(const std::string& name);
  int64_t schemaVersion();

  testing::TempDir dir_;
  std::vector<std::unique_ptr<App>> apps_;
  Figures* figures_;
  std::map<FactKey, std::string> facts_;
  // Run steps acknowledged: run identifier and label.
  std::set<std::pair<std::string, std::string>> steps_;
  std::set<std::pair<std::string, std::string>> gone_;
  std::vector<std::vector<Pending>> pending_;
  // Names ever given to capabilities: a name no object holds finds nothing.
  std::set<std::string> names_;
  // Each process's order of stored rows at the last check, by table; empty
  // after a step that may make it read every table anew (the order is then
  // the stored order).
  std::vector<std::map<std::string, std::vector<std::string>>> order_;
  // Renames acknowledged since each process's order was last looked at.
  std::vector<std::vector<std::pair<std::string, std::string>>> renames_;
  std::vector<int64_t> orderSchema_;
  // Per process and table, the identifiers the order check leaves out.
  std::vector<std::map<std::string, std::set<std::string>>> unclear_;
  bool lastCallFailed_ = false;
  bool lastCallSaved_ = false;
  // Whether two rows may carry one identifier (written so by hand).
  bool sharedIdentifiers_ = false;
  int64_t baseMemory_ = 0;
  int step_ = 0;
  // The fresh load after the previous step.
  std::unique_ptr<App> previousFresh_;
};

}  // namespace sorrel::sim
