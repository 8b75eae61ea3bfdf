// A schedule of the simulation: what each step does, made from a seed, and
// written out so that a failing schedule can be read and run again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/fault_vfs.h"

namespace sorrel::sim {

enum class Op {
  // Tool calls, by one of the processes.
  kSubmit,
  kCorrect,
  kRename,
  kSupersede,
  kDraft,
  kRefineName,
  kRefineRename,
  kSupersedeCapability,
  kStoreArtifact,
  kUpdateArtifact,
  kStartRun,
  kRecordStep,
  kCompleteRun,
  kRunCapability,
  kRead,
  // Writes by hand through a connection of its own, as sqlite3 would.
  kHandEdit,
  kHandRename,
  kHandDelete,
  kHandEditWithoutJournal,
  kHandSameIdentifier,
  // The file and the processes.
  kSchemaChange,
  kPruneJournal,
  kCheckpoint,
  kRestart,
  kImport,
  // Every process takes in what was committed and is compared with the file.
  kSync,
};

struct Step {
  Op op = Op::kRead;
  // The process that acts (for tool calls and restarts).
  int app = 0;
  // Chooses the object, the name or the size the step uses.
  uint32_t pick = 0;
  uint32_t variant = 0;
  bool faulty = false;
  testing::Fault fault;
};

// A schedule of `length` steps for `apps` processes; the same seed gives the same schedule.
std::vector<Step> makeSchedule(uint64_t seed, int apps, int length);

// One line that says what the step does.
std::string describe(const Step& step);

bool isToolCall(Op op);

}  // namespace sorrel::sim
