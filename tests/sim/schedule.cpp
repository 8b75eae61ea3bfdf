/*
 * Turns a seed into a list of random steps and turns a step back into readable text. Each step
 * gets an operation by weighted draw, then a process, two free random numbers and, for some
 * operations, a file fault. All randomness comes from one generator, so adding, removing or
 * reordering a draw changes what existing seeds produce.
 */
#include "tests/sim/schedule.h"

#include <random>

namespace sorrel::sim {

namespace {

// Weights are relative shares and need not reach a round sum, since makeSchedule adds them up.
// They now total 104, of which tool calls take 82.
struct Weighted {
  Op op;
  int weight;
};

// How often each step occurs: mostly tool calls, sometimes the file is
// touched by hand or by the processes' surroundings.
const Weighted kWeights[] = {
    {Op::kSubmit, 14},        {Op::kCorrect, 10},
    {Op::kRename, 6},         {Op::kSupersede, 4},
    {Op::kDraft, 6},          {Op::kRefineName, 7},
    {Op::kRefineRename, 3},   {Op::kSupersedeCapability, 2},
    {Op::kStoreArtifact, 4},  {Op::kUpdateArtifact, 4},
    {Op::kStartRun, 4},       {Op::kRecordStep, 8},
    {Op::kCompleteRun, 2},    {Op::kRunCapability, 3},
    {Op::kRead, 5},           {Op::kHandEdit, 2},
    {Op::kHandRename, 2},     {Op::kHandDelete, 1},
    {Op::kHandEditWithoutJournal, 1}, {Op::kHandSameIdentifier, 1},
    {Op::kSchemaChange, 1},   {Op::kPruneJournal, 2},
    {Op::kCheckpoint, 2},     {Op::kRestart, 2},
    {Op::kSync, 8},
};

const char* name(Op op) {
  switch (op) {
    case Op::kSubmit: return "submit_record";
    case Op::kCorrect: return "correct_record (title)";
    case Op::kRename: return "correct_record (id)";
    case Op::kSupersede: return "supersede_record";
    case Op::kDraft: return "draft_capability";
    case Op::kRefineName: return "refine_capability (name)";
    case Op::kRefineRename: return "refine_capability (id)";
    case Op::kSupersedeCapability: return "supersede_capability";
    case Op::kStoreArtifact: return "store_artifact";
    case Op::kUpdateArtifact: return "update_artifact";
    case Op::kStartRun: return "start_capability_run";
    case Op::kRecordStep: return "record_run_step";
    case Op::kCompleteRun: return "complete_capability_run";
    case Op::kRunCapability: return "run_capability";
    case Op::kRead: return "get_briefing";
    case Op::kHandEdit: return "hand edit of a record";
    case Op::kHandRename: return "hand rename of a record";
    case Op::kHandDelete: return "hand delete of a record";
    case Op::kHandEditWithoutJournal: return "hand edit without the journal's triggers";
    case Op::kHandSameIdentifier: return "hand edit giving a row another row's identifier";
    case Op::kSchemaChange: return "schema change";
    case Op::kPruneJournal: return "journal pruned";
    case Op::kCheckpoint: return "checkpoint";
    case Op::kRestart: return "restart";
    case Op::kImport: return "start on a legacy state file";
    case Op::kSync: return "every process takes in and is compared";
  }
  return "?";
}

const char* faultName(testing::FaultKind kind) {
  switch (kind) {
    case testing::FaultKind::kWriteError: return "write error";
    case testing::FaultKind::kShortWrite: return "short write";
    case testing::FaultKind::kDiskFull: return "disk full";
    case testing::FaultKind::kSyncError: return "sync error";
    case testing::FaultKind::kTruncateError: return "truncate error";
    case testing::FaultKind::kReadError: return "read error";
  }
  return "?";
}

}  // namespace

// Relies on the order of Op: tool calls come first and kRead is the last of them. A new tool call
// must be placed before kRead.
bool isToolCall(Op op) { return op <= Op::kRead; }

// `apps` must be above zero, as it is used as a divisor. Plain remainders are used because the
// standard fixes the output of mt19937_64 but not that of its distributions.
std::vector<Step> makeSchedule(uint64_t seed, int apps, int length) {
  std::mt19937_64 random(seed);
  int total = 0;
  for (const Weighted& w : kWeights) total += w.weight;
  std::vector<Step> steps;
  // About one seed in three starts with an import. It counts towards `length`, and appears only
  // here because kImport has no weight.
  if (random() % 3 == 0) {
    Step import;
    import.op = Op::kImport;
    import.pick = static_cast<uint32_t>(random() % 300);
    steps.push_back(import);
  }
  while (static_cast<int>(steps.size()) < length) {
    Step step;
    int roll = static_cast<int>(random() % static_cast<uint64_t>(total));
    // Walks the table, subtracting weights until the roll falls inside one. A roll of 26 passes
    // kSubmit (26 - 14 = 12) and kCorrect (12 - 10 = 2), then stops at kRename, as 2 < 6.
    for (const Weighted& w : kWeights) {
      if (roll < w.weight) {
        step.op = w.op;
        break;
      }
      roll -= w.weight;
    }
    step.app = static_cast<int>(random() % static_cast<uint64_t>(apps));
    step.pick = static_cast<uint32_t>(random());
    step.variant = static_cast<uint32_t>(random());
    // Hand writes, schema changes, pruning and syncs get no fault.
    bool faultable = isToolCall(step.op) || step.op == Op::kCheckpoint || step.op == Op::kRestart;
    if (faultable && random() % 5 == 0) {
      step.faulty = true;
      // The divisors here and for `files` must follow their enums; faultName handles six kinds,
      // and describe has three file labels.
      step.fault.kind = static_cast<testing::FaultKind>(random() % 6);
      step.fault.nth = 1 + static_cast<int64_t>(random() % 6);
      step.fault.persistent = random() % 3 == 0;
      step.fault.files = static_cast<testing::FaultFiles>(random() % 3);
    }
    steps.push_back(step);
  }
  return steps;
}

std::string describe(const Step& step) {
  std::string text = name(step.op);
  // Other steps are not tied to the drawn process, so its number is left out.
  if (isToolCall(step.op) || step.op == Op::kRestart) {
    text = "process " + std::to_string(step.app) + ": " + text;
  }
  text += " (pick " + std::to_string(step.pick) + ", variant " + std::to_string(step.variant) + ")";
  if (step.faulty) {
    // Indexed by the value of FaultFiles, so the labels must keep that enum's order.
    static const char* files[] = {"any file", "the database", "the write-ahead log"};
    text += " with a " + std::string(faultName(step.fault.kind)) + " at operation " +
            std::to_string(step.fault.nth) + (step.fault.persistent ? " and after" : "") +
            " on " + files[static_cast<int>(step.fault.files)];
  }
  return text;
}

}  // namespace sorrel::sim
