#include "tests/sim/world.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "format/json_text.h"
#include "server/tool_registry.h"
#include "tests/sim/fresh_copy.h"

namespace sorrel::sim {

namespace {

constexpr char kWorkspace[] = "local-agent";

// A text no other step uses, sometimes with characters JSON text escapes
// and characters beyond ASCII.
std::string marker(const char* prefix, int index, uint32_t variant) {
  static const char* const kTails[] = {"", " & <b>", " \"q\" \\ end", " straße É"};
  return prefix + std::to_string(index) + kTails[variant % 4];
}

// A capability name: escaped in JSON text, plain, or not a text at all.
Value nameValue(int index, uint32_t variant) {
  switch (variant % 6) {
    case 0:
      return "name&" + std::to_string(index);
    case 1:
      return "n<" + std::to_string(index) + ">";
    case 2:
      return "say \"" + std::to_string(index) + "\"";
    case 3:
      return "back\\" + std::to_string(index);
    case 4:
      return 100000 + index;
    default:
      return "plain" + std::to_string(index);
  }
}

const char* tableOf(Op op) {
  switch (op) {
    case Op::kDraft:
    case Op::kRefineName:
    case Op::kRefineRename:
    case Op::kSupersedeCapability:
      return "capabilities";
    case Op::kStoreArtifact:
    case Op::kUpdateArtifact:
      return "artifacts";
    case Op::kStartRun:
    case Op::kRecordStep:
    case Op::kCompleteRun:
    case Op::kRunCapability:
      return "runs";
    default:
      return "records";
  }
}

Collection* collectionOf(App& app, const std::string& table) {
  for (StoredCollection& one : storedCollections(app.state)) {
    if (table == one.table) return one.collection;
  }
  return nullptr;
}

bool isPending(const Collection& c, size_t position) {
  return c.needsRewrite() || c.isChanged(position);
}

// The identifier of the object at a position chosen by `pick`, or "".
std::string pickID(const Collection& c, uint32_t pick) {
  if (c.empty()) return "";
  return std::string(c.keyText(pick % c.size(), TopLevelKey::kID));
}

bool hasStep(const Object& run, const std::string& label) {
  const Value* steps = lookup(run, "steps");
  if (steps == nullptr || !steps->is_array()) return false;
  for (const Value& step : *steps) {
    if (step.is_object() && argString(step, "label") == label) return true;
  }
  return false;
}

// The object as saving writes it: the fields saving fills in, taken from the
// stored row where the process's own copy lacks them.
std::string completed(std::string_view mine, std::string_view stored) {
  auto m = parseJSON(mine, kMaxStoredDepth);
  auto s = parseJSON(stored, kMaxStoredDepth);
  if (!m.ok() || !s.ok()) return std::string(mine);
  for (const char* key :
       {"id", "workspace", "kind", "status", "scope", "created_at", "updated_at"}) {
    if (!isPresent(*m, key) && s->contains(key)) (*m)[key] = (*s)[key];
  }
  return toJSON(*m);
}

std::string shorten(std::string_view text) {
  if (text.size() <= 400) return std::string(text);
  return std::string(text.substr(0, 400)) + "...";
}

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

const char* const kOrderedTables[] = {"records", "capabilities", "artifacts", "runs"};

}  // namespace

World::World(int apps, Figures* figures) : figures_(figures) {
  for (int i = 0; i < apps; ++i) {
    auto made = newApp(dir_.path(), kWorkspace, {});
    if (!made.ok()) {
      apps_.clear();
      return;
    }
    apps_.push_back(std::move(*made));
  }
  pending_.resize(static_cast<size_t>(apps));
  order_.resize(static_cast<size_t>(apps));
  renames_.resize(static_cast<size_t>(apps));
  orderSchema_.resize(static_cast<size_t>(apps), -1);
  unclear_.resize(static_cast<size_t>(apps));
  baseMemory_ = residentBytes();
}

World::~World() {
  testing::disarmFault();
  apps_.clear();
}

Result<Value> World::call(int index, const std::string& tool, Object args) {
  ++figures_->calls;
  return callTool(app(index), tool, &args);
}

std::optional<std::string> World::run(const Step& step, int index) {
  step_ = index;
  ++figures_->steps;
  if (apps_.empty()) return "the processes could not start";
  std::optional<std::string> failure;
  if (!isToolCall(step.op) && std::getenv("SORREL_SIM_VERBOSE") != nullptr) {
    std::fprintf(stderr, "step %d: %s\n", index, describe(step).c_str());
  }
  if (isToolCall(step.op)) {
    failure = runTool(step, index);
  } else if (step.op == Op::kRestart) {
    failure = restart(step.app, step);
  } else if (step.op == Op::kImport) {
    failure = importLegacy(step);
  } else if (step.op == Op::kSync) {
    ++figures_->syncs;
    for (int i = 0; i < static_cast<int>(apps_.size()) && !failure; ++i) {
      auto read = call(i, "get_briefing", emptyObject());
      if (!read.ok())
        failure = "process " + std::to_string(i) + " could not read: " + read.message();
    }
  } else {
    failure = runHand(step, index);
  }
  if (failure) return failure;

  std::string error;
  auto fresh = freshLoad(&error);
  if (!fresh) return "a fresh start failed: " + error;
  spareUntouched(*fresh);
  // A successful save also wrote what the process held from its failed
  // calls: those changes are looked at first, and become acknowledged.
  if (isToolCall(step.op) && lastCallSaved_) {
    if ((failure = checkPending(step.app, *fresh))) return failure;
  }
  if ((failure = checkFacts(*fresh))) return failure;
  std::vector<int> current;
  if (step.op == Op::kSync) {
    for (int i = 0; i < static_cast<int>(apps_.size()); ++i) current.push_back(i);
    if ((failure = checkMemory(*fresh))) return failure;
  } else if (step.op == Op::kRestart || (isToolCall(step.op) && !lastCallFailed_)) {
    current.push_back(step.app);
  }
  for (int i : current) {
    if ((failure = checkView(i, *fresh))) return failure;
    if ((failure = checkIndexes(i))) return failure;
    if ((failure = checkOrder(i))) return failure;
  }
  previousFresh_ = std::move(fresh);
  return std::nullopt;
}

void World::spareUntouched(App& fresh) {
  // Stores tell a change made meanwhile by comparing the stored row with the
  // row as it was read. A write that stored the very same text (completing
  // a completed run within the same second, say) loses nothing when a held
  // change is laid over it, and cannot be told from no write at all.
  if (!previousFresh_) return;
  auto storedText = [](App& a, const std::string& table,
                       const std::string& id) -> std::optional<std::string> {
    Collection& c = *collectionOf(a, table);
    std::optional<size_t> position = c.findRow(id);
    if (!position) return std::nullopt;
    return std::string(c.text(*position));
  };
  for (auto& held : pending_) {
    for (Pending& p : held) {
      if (!p.doomed || p.doomedAt != step_) continue;
      const std::string& row = p.doomedVia.empty() ? p.id : p.doomedVia;
      std::optional<std::string> before = storedText(*previousFresh_, p.table, row);
      if (before && before == storedText(fresh, p.table, row)) {
        p.doomed = false;
        p.doomedAt = -1;
        p.doomedVia.clear();
      }
    }
  }
}

std::optional<std::string> World::runTool(const Step& step, int index) {
  // Until the call is made, the process has not taken in anything.
  lastCallFailed_ = true;
  lastCallSaved_ = false;
  App& a = app(step.app);
  const std::string table = tableOf(step.op);
  Collection& c = *collectionOf(a, table);
  std::string tool, id, key, value, target;
  Object args = emptyObject();
  bool runStep = false;
  switch (step.op) {
    case Op::kSubmit: {
      tool = "submit_record";
      key = "title";
      value = marker("m", index, step.variant);
      Object record = {{"title", value}, {"body", "body of " + value}, {"kind", "note"}};
      if (step.variant % 3 == 0) record["id"] = marker("r", index, step.variant / 4);
      args["record"] = record;
      break;
    }
    case Op::kCorrect:
    case Op::kUpdateArtifact:
      tool = step.op == Op::kCorrect ? "correct_record" : "update_artifact";
      target = pickID(c, step.pick);
      if (target.empty()) return std::nullopt;
      key = "title";
      value = marker("m", index, step.variant);
      args = {{"id", target}, {"patch", {{"title", value}}}};
      break;
    case Op::kRename:
    case Op::kRefineRename:
      tool = step.op == Op::kRename ? "correct_record" : "refine_capability";
      target = pickID(c, step.pick);
      if (target.empty()) return std::nullopt;
      key = "id";
      // Now and then onto an identifier another object holds: refused.
      value = step.variant % 7 == 0
                  ? pickID(c, step.pick + 1)
                  : marker(step.op == Op::kRename ? "n" : "c", index, step.variant);
      args = {{"id", target}, {"patch", {{"id", value}}}};
      break;
    case Op::kSupersede:
      tool = "supersede_record";
      target = pickID(c, step.pick);
      if (target.empty()) return std::nullopt;
      key = "title";
      value = marker("m", index, step.variant);
      args = {{"id", target}, {"successor", {{"title", value}, {"body", "successor"}}}};
      break;
    case Op::kDraft:
    case Op::kSupersedeCapability: {
      key = "title";
      value = marker("m", index, step.variant);
      Value name = nameValue(index, step.variant);
      names_.insert(argString({{"name", name}}, "name"));
      Object capability = {{"name", name}, {"title", value}, {"purpose", "purpose of " + value}};
      if (step.op == Op::kDraft) {
        tool = "draft_capability";
        args["capability"] = capability;
      } else {
        tool = "supersede_capability";
        target = pickID(c, step.pick);
        if (target.empty()) return std::nullopt;
        args = {{"id", target}, {"successor", capability}};
      }
      break;
    }
    case Op::kRefineName: {
      tool = "refine_capability";
      target = pickID(c, step.pick);
      if (target.empty()) return std::nullopt;
      Value name = step.variant % 3 == 0 ? Value("") : nameValue(index, step.variant / 3);
      key = "name";
      value = argString({{"name", name}}, "name");
      if (!value.empty()) names_.insert(value);
      args = {{"id", target}, {"patch", {{"name", name}}}};
      break;
    }
    case Op::kStoreArtifact:
      tool = "store_artifact";
      key = "title";
      value = marker("m", index, step.variant);
      args["artifact"] = {{"title", value}, {"body", "content of " + value}};
      break;
    case Op::kStartRun:
      tool = "start_capability_run";
      key = "title";
      value = marker("m", index, step.variant);
      args = {{"capability_id", pickID(a.state.capabilities, step.pick)}, {"title", value}};
      break;
    case Op::kRecordStep:
      tool = "record_run_step";
      target = pickID(c, step.pick);
      if (target.empty()) return std::nullopt;
      value = marker("s", index, step.variant);
      runStep = true;
      args = {{"run_id", target}, {"label", value}, {"payload", {{"m", value}}}};
      break;
    case Op::kCompleteRun:
      tool = "complete_capability_run";
      target = pickID(c, step.pick);
      if (target.empty()) return std::nullopt;
      args = {{"run_id", target}, {"status", "completed"}};
      break;
    case Op::kRunCapability:
      tool = "run_capability";
      target = pickID(a.state.capabilities, step.pick);
      if (target.empty()) return std::nullopt;
      args = {{"id", target}, {"allow_draft_run", true}};
      break;
    default:
      tool = "get_briefing";
      break;
  }

  // A rename onto an identifier already held is refused: it shows nothing
  // new. Held as the process last looked, or as stored when the call began:
  // a call takes in what is stored before it checks. A process whose last
  // reading of every table failed half-way holds only part of the workspace
  // (its identifiers not yet indexed) until its next call reads it again.
  bool valueHeld =
      key == "id" && (c.findID(value).has_value() ||
                      (previousFresh_ && collectionOf(*previousFresh_, table)->findID(value)));
  // Rows written by hand may give two objects one identifier; which of them
  // a call by that identifier changes is the store's business. Counted as
  // the process last looked and as stored, which the call takes in first.
  auto countHolders = [&target](const Collection& in) {
    size_t count = 0;
    for (size_t p = 0; p < in.size() && !target.empty(); ++p) {
      count += in.keyText(p, TopLevelKey::kID) == target ? 1 : 0;
    }
    return count;
  };
  size_t holders = countHolders(c);
  if (previousFresh_)
    holders = std::max(holders, countHolders(*collectionOf(*previousFresh_, table)));
  // Each may hold it once, but on different rows: the process last saw the
  // identifier on one object, and a hand edit since gave it to another (the
  // first perhaps deleted). The call changes the one it holds after taking
  // in, which the order the process last held does not know by that name.
  std::set<std::string> holderRows;
  for (size_t p = 0; p < c.size() && !target.empty(); ++p) {
    if (!isPending(c, p) && c.keyText(p, TopLevelKey::kID) == target) {
      holderRows.insert(c.row(p).id);
    }
  }
  if (previousFresh_) {
    const Collection& stored = *collectionOf(*previousFresh_, table);
    for (size_t p = 0; p < stored.size() && !target.empty(); ++p) {
      if (stored.keyText(p, TopLevelKey::kID) == target) holderRows.insert(stored.row(p).id);
    }
  }
  holders = std::max(holders, holderRows.size());
  auto holdsAnyPending = [&a] {
    // Held aside while a failed reading of every table waits to be tried again.
    if (a.holdsChangesAside()) return true;
    for (StoredCollection& one : storedCollections(a.state)) {
      for (size_t p = 0; p < one.collection->size(); ++p) {
        if (isPending(*one.collection, p)) return true;
      }
    }
    return false;
  };
  const bool heldBefore = holdsAnyPending();
  // What the process holds unsaved (some failed calls, completing a run
  // say, are not followed one by one): stored by its next save, it is newer
  // than what other processes hold unsaved of the same objects.
  std::vector<std::pair<std::string, std::string>> heldObjects;
  for (StoredCollection& one : storedCollections(a.state)) {
    for (size_t p = 0; p < one.collection->size(); ++p) {
      if (isPending(*one.collection, p)) {
        heldObjects.emplace_back(one.table,
                                 std::string(one.collection->keyText(p, TopLevelKey::kID)));
      }
    }
  }
  if (step.faulty) {
    ++figures_->faultyCalls;
    testing::armFault(step.fault);
  }
  Result<Value> result = call(step.app, tool, args);
  testing::disarmFault();
  if (std::getenv("SORREL_SIM_VERBOSE") != nullptr) {
    std::string held;
    for (StoredCollection& one : storedCollections(a.state)) {
      for (size_t p = 0; p < one.collection->size(); ++p) {
        if (isPending(*one.collection, p)) {
          held += std::string(" ") + one.table + ":" +
                  std::string(one.collection->keyText(p, TopLevelKey::kID));
        }
      }
    }
    std::fprintf(stderr, "step %d: %s: %s; holds unsaved:%s\n", index, describe(step).c_str(),
                 result.ok() ? "ok" : result.message().c_str(), held.c_str());
  }
  bool changes = step.op != Op::kRead;
  lastCallFailed_ = !result.ok();
  lastCallSaved_ = changes && result.ok();
  // A failed call still stores the versions that refinements snapshotted
  // (its own, refused, or one held since a failed save), and with them
  // whatever the process held from its failed calls.
  if (!result.ok() && heldBefore && !holdsAnyPending()) {
    lastCallSaved_ = true;
  }
  // Calls that commit more than once (running a capability commits the run's
  // start, each step and the run's end on their own; a supersession the
  // successor and then the superseded object) may fail after an earlier
  // commit of theirs stored what the process held: then none of it is held
  // any more, though the failed commit's own change may be.
  bool commitsMoreThanOnce = step.op == Op::kRunCapability || step.op == Op::kSupersede ||
                             step.op == Op::kSupersedeCapability;
  if (!result.ok() && commitsMoreThanOnce && !heldObjects.empty() && !a.holdsChangesAside()) {
    bool stillHeld = false;
    for (const auto& [heldTable, heldID] : heldObjects) {
      Collection& held = *collectionOf(a, heldTable);
      for (size_t p : held.positionsOfID(heldID)) stillHeld = stillHeld || isPending(held, p);
    }
    if (!stillHeld) lastCallSaved_ = true;
  }
  if (lastCallSaved_) {
    for (const auto& [heldTable, heldID] : heldObjects) touched(heldTable, heldID, step.app);
  }
  if (step.faulty && step.op != Op::kRead) {
    // A failed take-in may have left the process to read every table next.
    order_[static_cast<size_t>(step.app)].clear();
  }
  if (!result.ok()) {
    ++figures_->failedCalls;
    if (!changes || step.op == Op::kRunCapability || step.op == Op::kCompleteRun) {
      return std::nullopt;
    }
    // A change SQLite can never store was given up, the call's other rows stored.
    const std::string& message = result.message();
    if (message.find("cannot be stored") != std::string::npos ||
        message.find("too large to store") != std::string::npos) {
      sharedIdentifiers_ = true;
      return std::nullopt;
    }
    if (step.op == Op::kRefineName && value.empty()) {
      // An emptied name is known by its object.
      auto position = c.findID(target);
      if (position && isPending(c, *position) && argString(c.at(*position), "name").empty()) {
        ++figures_->pendingChanges;
        holdInstead(step.app, Pending{table, target, key, value, false, false});
      }
      return std::nullopt;
    }
    // Held when the call began, unless the call took in that the identifier
    // was freed meanwhile, renamed, and failed to save.
    if (valueHeld) {
      bool refused = message.find("already exists") != std::string::npos ||
                     message.find("not found") != std::string::npos;
      std::string heldID;
      if (value == target || refused || !holdsPending(step.app, table, key, value, &heldID)) {
        return std::nullopt;
      }
    }
    if (holders > 1) {
      // Which of the objects under that identifier the held change is of,
      // and so what its save will change, is the store's business.
      std::erase_if(facts_, [&](const auto& fact) {
        return fact.first.table == table && (fact.first.id == target || fact.first.id == value);
      });
      touched(table, target, step.app);
      return std::nullopt;
    }
    // Supersessions save the successor and then the superseded object, each
    // on its own: a failure of the second leaves the first stored.
    if (step.op == Op::kSupersede || step.op == Op::kSupersedeCapability) return std::nullopt;
    std::string heldID;
    bool held = runStep ? holdsPending(step.app, table, "", value, &heldID)
                        : holdsPending(step.app, table, key, value, &heldID);
    if (held) {
      ++figures_->pendingChanges;
      // A rename is known by the identifier it renames.
      std::string id = runStep || key == "id" ? target : heldID;
      holdInstead(step.app, Pending{table, id, key, value, runStep, false});
    }
    // Whether held or not, no other process and no fresh start sees it yet.
    std::string error;
    auto fresh = freshLoad(&error);
    if (!fresh) return "a fresh start failed: " + error;
    for (int i = -1; i < static_cast<int>(apps_.size()); ++i) {
      if (i == step.app) continue;
      App& other = i < 0 ? *fresh : app(i);
      Collection& oc = *collectionOf(other, table);
      for (size_t p = 0; p < oc.size(); ++p) {
        const Object& object = oc.at(p);
        bool seen = runStep ? hasStep(object, value) : argString(object, key) == value;
        // An identifier this process held when the call began was freed
        // meanwhile; another process may not have taken that in yet.
        if (valueHeld && i >= 0 && key == "id") seen = false;
        if (seen) {
          return std::string("the change of a failed call (") + tool + ": " + message +
                 ") is seen by " + (i < 0 ? "a fresh start" : "process " + std::to_string(i)) +
                 ": " + shorten(oc.text(p));
        }
      }
    }
    return std::nullopt;
  }

  // Acknowledged: what the call wrote must stay.
  const Value& answer = *result;
  // A row a hand edit gave another identifier is stored under its object's
  // by that object's next save: the object moves onto `target`. If a rename
  // freed `target` earlier, a process taking both in at once sees that row
  // changed in place and the renamed object as new, so it appends that one.
  bool movesOntoTarget = std::any_of(holderRows.begin(), holderRows.end(),
                                     [&](const std::string& row) { return row != target; });
  if (movesOntoTarget) orderUnknownIfTakenAgain(table, target);
  if (holders > 1) {
    std::erase_if(facts_, [&](const auto& fact) {
      return fact.first.table == table && (fact.first.id == target || fact.first.id == value);
    });
    touched(table, target, step.app);
    // The call may have changed the very object this process holds a change
    // of under that identifier, and that key then holds the call's value. A
    // rename may have moved that object, and the changes held of it, to the
    // new identifier: which name they end under is not known either.
    std::erase_if(pending_[static_cast<size_t>(step.app)], [&](const Pending& p) {
      return p.table == table && p.id == target && (key == "id" || (!p.step && p.key == key));
    });
    // Which object a rename moved onto the new identifier is not known
    // either; if a rename freed that identifier earlier, a process taking
    // both in at once sees one row changed where two objects moved.
    if (key == "id" && value != target) orderUnknownIfTakenAgain(table, value);
    return std::nullopt;
  }
  switch (step.op) {
    case Op::kSubmit:
    case Op::kStoreArtifact:
    case Op::kDraft:
    case Op::kStartRun:
      acknowledge(table, argString(answer, "id"), key, value, step.app);
      if (step.op == Op::kDraft) {
        acknowledge(table, argString(answer, "id"), "name", argString(answer, "name"), step.app);
      }
      break;
    case Op::kCorrect:
    case Op::kUpdateArtifact:
      acknowledge(table, target, key, value, step.app);
      break;
    case Op::kRename:
    case Op::kRefineRename:
      if (value != target) renamed(table, target, value, step.app);
      touched(table, value, step.app);
      break;
    case Op::kSupersede:
      acknowledge(table, target, "status", "superseded", step.app);
      acknowledge(table, argString(answer, "successor_id"), key, value, step.app);
      break;
    case Op::kSupersedeCapability:
      acknowledge(table, target, "status", "superseded", step.app);
      acknowledge(table, argString(answer, "successor_id"), key, value, step.app);
      break;
    case Op::kRefineName:
      acknowledge(table, target, key, value, step.app);
      break;
    case Op::kRecordStep:
      steps_.emplace(target, value);
      touched(table, target, step.app);
      break;
    case Op::kCompleteRun:
      acknowledge(table, target, "status", "completed", step.app);
      break;
    case Op::kRunCapability:
      acknowledge(table, argString(answer, "id"), "status", argString(answer, "status"), step.app);
      break;
    default:
      break;
  }
  return std::nullopt;
}

bool World::holdsPending(int index, const std::string& table, const std::string& key,
                         const std::string& value, std::string* id) {
  Collection& c = *collectionOf(app(index), table);
  for (size_t p = 0; p < c.size(); ++p) {
    if (!isPending(c, p)) continue;
    const Object& object = c.at(p);
    bool holds = key.empty() ? hasStep(object, value) : argString(object, key) == value;
    if (holds) {
      *id = argString(object, "id");
      return true;
    }
  }
  return false;
}

void World::acknowledge(const std::string& table, const std::string& id, const std::string& key,
                        const std::string& value, int by) {
  if (id.empty()) return;
  facts_[{table, id, key}] = value;
  gone_.erase({table, id});
  touched(table, id, by);
  if (by >= 0) {
    // The process's own later change of that key replaces its pending one,
    // held under this name or under a name that held renames led here from.
    auto& own = pending_[static_cast<size_t>(by)];
    std::set<std::string> names = {id};
    for (bool more = true; more;) {
      more = false;
      for (const Pending& p : own) {
        if (p.key == "id" && !p.step && !p.doomed && p.table == table && names.count(p.value)) {
          more = names.insert(p.id).second || more;
        }
      }
    }
    std::erase_if(own, [&](const Pending& p) {
      return !p.step && p.table == table && names.count(p.id) && p.key == key;
    });
  }
}

void World::holdInstead(int index, Pending held) {
  // A held change replaces what the process held of the same key.
  auto& own = pending_[static_cast<size_t>(index)];
  if (!held.step) {
    std::erase_if(own, [&](const Pending& p) {
      return !p.step && p.table == held.table && p.id == held.id && p.key == held.key;
    });
  }
  own.push_back(std::move(held));
}

void World::touched(const std::string& table, const std::string& id, int by) {
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (static_cast<int>(i) == by) continue;
    // A held rename and the changes held under the new name since are of one
    // object, whose row is stored under the old name: a write of that row
    // dooms them all.
    std::set<std::string> ids = {id};
    for (bool grew = true; grew;) {
      grew = false;
      for (const Pending& p : pending_[i]) {
        if (p.table == table && p.key == "id" && !p.step && ids.count(p.id)) {
          grew = ids.insert(p.value).second || grew;
        }
      }
    }
    for (Pending& p : pending_[i]) {
      if (p.table == table && ids.count(p.id) && !p.doomed) {
        p.doomed = true;
        p.doomedAt = step_;
        p.doomedVia = id;
      }
    }
  }
}

void World::orderUnknownIfTakenAgain(const std::string& table, const std::string& to) {
  // An identifier taken again after its object was renamed away: a process
  // taking both renames in at once may keep the objects in another order
  // (each at a right place, but not the writer's). Content is still checked.
  if (gone_.count({table, to})) {
    for (auto& order : order_) order.clear();
  }
}

void World::renamed(const std::string& table, const std::string& from, const std::string& to,
                    int by) {
  std::map<FactKey, std::string> moved;
  for (auto it = facts_.begin(); it != facts_.end();) {
    if (it->first.table == table && it->first.id == from) {
      moved[{table, to, it->first.key}] = it->second;
      it = facts_.erase(it);
    } else {
      ++it;
    }
  }
  // What was acknowledged under the new name since (a change laid over a
  // rename that was held unsaved) is newer and stays.
  for (auto& [key, value] : moved) facts_.emplace(key, value);
  facts_[{table, to, "id"}] = to;
  if (table == "runs") {
    std::set<std::pair<std::string, std::string>> steps;
    for (const auto& [run, label] : steps_) steps.emplace(run == from ? to : run, label);
    steps_ = std::move(steps);
  }
  touched(table, from, by);
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (static_cast<int>(i) != by) continue;
    for (Pending& p : pending_[i]) {
      if (p.table == table && p.id == from) p.id = to;
      // Renamed again before its first rename was saved: it ends under the new name.
      if (p.table == table && p.key == "id" && p.value == from) p.value = to;
    }
  }
  orderUnknownIfTakenAgain(table, to);
  gone_.emplace(table, from);
  gone_.erase({table, to});
  for (auto& renames : renames_) renames.emplace_back(table + "\n" + from, table + "\n" + to);
}

std::string World::handSQL(const std::string& sql, const std::vector<std::string>& params) {
  sqlite3* db = nullptr;
  std::string path = app(0).dbPath();
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open " + path;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  std::string error;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
  } else {
    for (size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(),
                        static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return error;
}

bool World::storedTrigger(const std::string& name) {
  sqlite3* db = nullptr;
  std::string path = app(0).dbPath();
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?1", -1,
                         &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    found = sqlite3_step(stmt) == SQLITE_ROW;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return found;
}

std::vector<std::string> World::storedIDs(const std::string& table) {
  std::vector<std::string> ids;
  sqlite3* db = nullptr;
  std::string path = app(0).dbPath();
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  std::string sql = "SELECT id FROM " + table +
                    " WHERE workspace = ?1 AND id = "
                    "json_extract(data, '$.id') ORDER BY created_at, id";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, kWorkspace, -1, SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ids;
}

std::optional<std::string> World::runHand(const Step& step, int index) {
  ++figures_->handEdits;
  auto everyOrder = [&] {
    for (auto& order : order_) order.clear();
  };
  std::vector<std::string> ids = storedIDs("records");
  std::string id = ids.empty() ? "" : ids[step.pick % ids.size()];
  std::string error;
  switch (step.op) {
    case Op::kHandEdit:
    case Op::kHandEditWithoutJournal: {
      if (id.empty()) return std::nullopt;
      if (step.op == Op::kHandEditWithoutJournal) {
        everyOrder();
        error = handSQL("DROP TRIGGER IF EXISTS journal_records_update", {});
        if (!error.empty()) return "hand edit: " + error;
      }
      std::string value = marker("h", index, step.variant);
      error = handSQL(
          "UPDATE records SET data = json_set(data, '$.title', ?2) "
          "WHERE workspace = 'local-agent' AND id = ?1",
          {id, value});
      if (error.empty()) acknowledge("records", id, "title", value, -1);
      break;
    }
    case Op::kHandRename: {
      if (id.empty()) return std::nullopt;
      // While the journal's update trigger is dropped (no save has made it
      // again), the rename leaves no entry: the processes read every table,
      // and a fresh read places the object by its new identifier.
      if (!storedTrigger("journal_records_update")) everyOrder();
      std::string to = marker("h", index, step.variant);
      error = handSQL(
          "UPDATE records SET id = ?2, data = json_set(data, '$.id', ?2) "
          "WHERE workspace = 'local-agent' AND id = ?1",
          {id, to});
      if (error.empty()) renamed("records", id, to, -1);
      break;
    }
    case Op::kHandDelete:
      if (id.empty()) return std::nullopt;
      error = handSQL("DELETE FROM records WHERE workspace = 'local-agent' AND id = ?1", {id});
      if (error.empty()) {
        std::erase_if(facts_, [&](const auto& fact) {
          return fact.first.table == "records" && fact.first.id == id;
        });
        gone_.emplace("records", id);
        touched("records", id, -1);
      }
      break;
    case Op::kHandSameIdentifier: {
      if (ids.size() < 2) return std::nullopt;
      std::string other = ids[(step.pick + 1) % ids.size()];
      error = handSQL(
          "UPDATE records SET data = json_set(data, '$.id', ?2) "
          "WHERE workspace = 'local-agent' AND id = ?1",
          {id, other});
      if (error.empty()) {
        sharedIdentifiers_ = true;
        std::erase_if(facts_, [&](const auto& fact) {
          return fact.first.table == "records" && (fact.first.id == id || fact.first.id == other);
        });
        touched("records", id, -1);
        touched("records", other, -1);
        // From now on either name may be on either object: a call by `other`
        // may rename the object on its row, and a later save moves the
        // hand-edited object onto the row it freed. A process that takes both
        // in within one call never holds the row under another identifier at
        // a check, so each process leaves the two names out of its order now.
        for (auto& unclear : unclear_) {
          unclear["records"].insert("records\n" + id);
          unclear["records"].insert("records\n" + other);
        }
      }
      break;
    }
    case Op::kSchemaChange:
      everyOrder();
      error = handSQL("CREATE TABLE sim_schema_change (x)", {});
      if (error.empty()) error = handSQL("DROP TABLE sim_schema_change", {});
      break;
    case Op::kPruneJournal:
      everyOrder();
      error = handSQL("DELETE FROM journal WHERE seq <= (SELECT max(seq) FROM journal) - ?1",
                      {std::to_string(step.pick % 8)});
      break;
    case Op::kCheckpoint:
      // A checkpoint moves the file's version with no journal entry: the
      // processes then read every table (in stored order).
      everyOrder();
      if (step.faulty) testing::armFault(step.fault);
      // A checkpoint that meets a fault fails; nothing is lost by it.
      (void)handSQL("PRAGMA wal_checkpoint(TRUNCATE)", {});
      testing::disarmFault();
      break;
    default:
      break;
  }
  if (!error.empty()) return "hand step: " + error;
  return std::nullopt;
}

std::optional<std::string> World::restart(int index, const Step& step) {
  apps_[static_cast<size_t>(index)].reset();
  // Changes the process held unsaved end with it; their callers were told.
  pending_[static_cast<size_t>(index)].clear();
  order_[static_cast<size_t>(index)].clear();
  if (step.faulty) testing::armFault(step.fault);
  auto made = newApp(dir_.path(), kWorkspace, {});
  testing::disarmFault();
  if (!made.ok()) made = newApp(dir_.path(), kWorkspace, {});
  if (!made.ok()) return "restart failed: " + made.message();
  apps_[static_cast<size_t>(index)] = std::move(*made);
  return std::nullopt;
}

std::optional<std::string> World::importLegacy(const Step& step) {
  Value records = Value::array(), capabilities = Value::array();
  int count = 1 + static_cast<int>(step.pick % 300);
  for (int k = 0; k < count; ++k) {
    std::string id = "imp" + std::to_string(k);
    records.push_back({{"id", id},
                       {"title", marker("imported ", k, static_cast<uint32_t>(k))},
                       {"body", std::string(200 + k % 300, 'x')},
                       {"kind", "note"},
                       {"created_at", "2025-01-01T00:00:00Z"}});
  }
  for (int k = 0; k < 5; ++k) {
    Value name = nameValue(-1 - k, static_cast<uint32_t>(k));
    names_.insert(argString({{"name", name}}, "name"));
    capabilities.push_back(
        {{"id", "impcap" + std::to_string(k)}, {"name", name}, {"purpose", "imported"}});
  }
  std::string path = app(0).workspaceDir() + "/state.json";
  std::ofstream(path) << toJSON(Value{{"records", records}, {"capabilities", capabilities}});
  std::optional<std::string> failure = restart(0, step);
  std::filesystem::remove(path);
  if (failure) return failure;
  if (app(0).state.records.size() == static_cast<size_t>(count)) {
    for (int k = 0; k < count; ++k) {
      acknowledge("records", "imp" + std::to_string(k), "title",
                  marker("imported ", k, static_cast<uint32_t>(k)), 0);
    }
  }
  return std::nullopt;
}

std::unique_ptr<App> World::freshLoad(std::string* error) {
  return loadFreshCopy(app(0).dbPath(), dir_ / "fresh", kWorkspace, error);
}

std::optional<std::string> World::checkView(int index, App& fresh) {
  App& mine = app(index);
  auto freshCollections = storedCollections(fresh.state);
  auto myCollections = storedCollections(mine.state);
  for (size_t t = 0; t < myCollections.size(); ++t) {
    const Collection& c = *myCollections[t].collection;
    const Collection& f = *freshCollections[t].collection;
    std::map<std::string, std::string_view> stored;
    for (size_t p = 0; p < f.size(); ++p) stored[f.row(p).id] = f.text(p);
    std::set<std::string> held;
    std::string where = "process " + std::to_string(index) + ", " + myCollections[t].table + ": ";
    for (size_t p = 0; p < c.size(); ++p) {
      std::string rowID = c.row(p).id;
      held.insert(rowID);
      if (isPending(c, p)) continue;
      auto it = stored.find(rowID);
      if (it == stored.end()) {
        return where + "holds row " + rowID + " that a fresh start does not: " + shorten(c.text(p));
      }
      std::string mineText = completed(c.text(p), it->second);
      std::string want = completed(it->second, it->second);
      if (mineText != want) {
        return where + "row " + rowID +
               " differs from a fresh start:\n  held:  " + shorten(mineText) +
               "\n  fresh: " + shorten(want);
      }
    }
    for (const auto& [rowID, text] : stored) {
      if (!held.count(rowID)) {
        return where + "lacks row " + rowID + " that a fresh start holds: " + shorten(text);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> World::checkIndexes(int index) {
  for (StoredCollection& one : storedCollections(app(index).state)) {
    const Collection& c = *one.collection;
    std::map<std::string, size_t> firstID, firstName;
    for (size_t p = 0; p < c.size(); ++p) {
      firstID.emplace(std::string(c.keyText(p, TopLevelKey::kID)), p);
      std::string name(c.keyText(p, TopLevelKey::kName));
      if (!name.empty()) firstName.emplace(name, p);
    }
    std::string where = "process " + std::to_string(index) + ", " + one.table + ": ";
    for (const auto& [id, p] : firstID) {
      if (c.findID(id) != std::optional<size_t>(p)) {
        return where + "the identifier " + id + " does not find its first holder";
      }
    }
    for (const auto& [name, p] : firstName) {
      if (c.findName(name) != std::optional<size_t>(p)) {
        return where + "the name " + name + " does not find its first holder";
      }
    }
    for (const std::string& name : names_) {
      if (!firstName.count(name) && c.findName(name)) {
        return where + "the name " + name + " finds an object though none holds it";
      }
    }
  }
  return std::nullopt;
}

int64_t World::schemaVersion() {
  sqlite3* db = nullptr;
  sqlite3_open_v2(app(0).dbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  int64_t version = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    version = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return version;
}

std::optional<std::string> World::checkOrder(int index) {
  auto& previous = order_[static_cast<size_t>(index)];
  auto& renames = renames_[static_cast<size_t>(index)];
  // After a change of the schema (a journal repaired, tables made) a process
  // reads every table, in stored order: the order is looked at anew.
  int64_t schema = schemaVersion();
  if (orderSchema_[static_cast<size_t>(index)] != schema) previous.clear();
  orderSchema_[static_cast<size_t>(index)] = schema;
  for (const char* table : kOrderedTables) {
    const Collection& c = *collectionOf(app(index), table);
    std::vector<std::string> now;
    // A row written by hand under another identifier than its object's is
    // stored under the object's at its next save: neither name says which
    // object it is until then.
    std::set<std::string>& unclear = unclear_[static_cast<size_t>(index)][table];
    for (size_t p = 0; p < c.size(); ++p) {
      std::string_view id = c.keyText(p, TopLevelKey::kID);
      if (!isPending(c, p) && c.row(p).id != id) {
        unclear.insert(std::string(table) + "\n" + c.row(p).id);
        unclear.insert(std::string(table) + "\n" + std::string(id));
      }
    }
    for (size_t p = 0; p < c.size(); ++p) {
      std::string key = std::string(table) + "\n" + c.row(p).id;
      if (!isPending(c, p) && !unclear.count(key)) now.push_back(std::move(key));
    }
    auto it = previous.find(table);
    if (it != previous.end()) {
      // Objects held before and now keep their order, renamed ones included.
      std::vector<std::string> before = it->second;
      for (std::string& id : before) {
        for (const auto& [from, to] : renames) {
          if (id == from) id = to;
        }
      }
      std::set<std::string> inNow(now.begin(), now.end()), inBefore(before.begin(), before.end());
      std::vector<std::string> a, b;
      for (const std::string& id : before) {
        if (inNow.count(id)) a.push_back(id);
      }
      for (const std::string& id : now) {
        if (inBefore.count(id)) b.push_back(id);
      }
      if (a.size() != b.size()) {
        // One identifier named twice (rows written by hand): nothing to compare.
        a = b;
      }
      if (a != b) {
        for (size_t k = 0; k < a.size(); ++k) {
          if (a[k] != b[k]) {
            return "process " + std::to_string(index) + ", " + table +
                   ": objects changed their order; at place " + std::to_string(k) + " " +
                   a[k].substr(a[k].find('\n') + 1) + " was expected, " +
                   b[k].substr(b[k].find('\n') + 1) + " is held";
          }
        }
      }
    }
    previous[table] = std::move(now);
  }
  renames.clear();
  return std::nullopt;
}

std::optional<std::string> World::checkFacts(App& fresh) {
  std::map<std::string, std::multimap<std::string, size_t>> byID;
  for (StoredCollection& one : storedCollections(fresh.state)) {
    auto& ids = byID[one.table];
    for (size_t p = 0; p < one.collection->size(); ++p) {
      // An object is found by its "id" and by the identifier it is stored
      // under, which differ after a hand edit of its text.
      std::string id(one.collection->keyText(p, TopLevelKey::kID));
      std::string rowID = one.collection->row(p).id;
      if (!rowID.empty() && rowID != id) ids.emplace(rowID, p);
      ids.emplace(std::move(id), p);
    }
  }
  auto holds = [&](const std::string& table, const std::string& id,
                   const std::function<bool(const Object&)>& test) {
    Collection& c = *collectionOf(fresh, table);
    auto [from, to] = byID[table].equal_range(id);
    for (auto it = from; it != to; ++it) {
      if (test(c.at(it->second))) return true;
    }
    return false;
  };
  for (const auto& [fact, value] : facts_) {
    bool found = holds(fact.table, fact.id,
                       [&](const Object& object) { return argString(object, fact.key) == value; });
    if (!found) {
      if (std::getenv("SORREL_SIM_VERBOSE") != nullptr) {
        Collection& c = *collectionOf(fresh, fact.table);
        for (size_t p = 0; p < c.size(); ++p) {
          if (argString(c.at(p), fact.key) == value || c.row(p).id == fact.id ||
              c.keyText(p, TopLevelKey::kID) == fact.id) {
            std::string_view text = c.text(p);
            std::fprintf(stderr, "stored under %s: %.*s\n", c.row(p).id.c_str(),
                         static_cast<int>(text.size()), text.data());
          }
        }
      }
      return "an acknowledged write is lost: " + fact.table + " " + fact.id + " should hold " +
             fact.key + " = " + value;
    }
  }
  for (const auto& [run, label] : steps_) {
    if (!holds("runs", run, [&](const Object& object) { return hasStep(object, label); })) {
      return "an acknowledged run step is lost: run " + run + " should hold step " + label;
    }
  }
  if (!sharedIdentifiers_) {
    for (const auto& [table, id] : gone_) {
      if (byID[table].count(id)) return table + " " + id + " should be gone, and is stored";
    }
  }
  return std::nullopt;
}

std::optional<std::string> World::checkPending(int index, App& fresh) {
  std::vector<Pending> pending = std::move(pending_[static_cast<size_t>(index)]);
  pending_[static_cast<size_t>(index)].clear();
  // A held change of an object that a held rename then renamed is saved
  // under the new name.
  for (const Pending& rename : pending) {
    if (rename.key != "id" || rename.step || rename.doomed) continue;
    for (Pending& other : pending) {
      if (&other != &rename && other.table == rename.table && other.id == rename.id) {
        other.id = rename.value;
      }
    }
  }
  // A held rename whose new name a later held rename renamed again ends
  // under the last name.
  auto isRename = [](const Pending& p) { return p.key == "id" && !p.step && !p.doomed; };
  for (size_t i = 0; i < pending.size(); ++i) {
    if (!isRename(pending[i])) continue;
    for (size_t j = i + 1; j < pending.size(); ++j) {
      if (isRename(pending[j]) && pending[j].table == pending[i].table &&
          pending[j].id == pending[i].value) {
        pending[i].value = pending[j].value;
      }
    }
  }
  for (const Pending& p : pending) {
    Collection& c = *collectionOf(fresh, p.table);
    bool seen = false;
    for (size_t q = 0; q < c.size() && !seen; ++q) {
      const Object& object = c.at(q);
      if (p.step) {
        seen = argString(object, "id") == p.id && hasStep(object, p.value);
      } else {
        seen = argString(object, p.key) == p.value &&
               (p.key == "id" || argString(object, "id") == p.id);
      }
    }
    std::string what = p.table + " " + p.id + (p.step ? " step " : " " + p.key + " = ") + p.value;
    // What another process stored since may be the very value held here.
    auto fact = p.step ? facts_.end() : facts_.find({p.table, p.id, p.key});
    if (p.doomed && seen && !(fact != facts_.end() && fact->second == p.value)) {
      return "process " + std::to_string(index) +
             " wrote a failed call's change over a later acknowledged one: " + what;
    }
    if (!p.doomed && !seen) {
      if (std::getenv("SORREL_SIM_VERBOSE") != nullptr) {
        for (App* holder : {&fresh, &app(index)}) {
          Collection& held = *collectionOf(*holder, p.table);
          for (size_t q = 0; q < held.size(); ++q) {
            if (held.row(q).id != p.id && held.keyText(q, TopLevelKey::kID) != p.id) continue;
            std::string_view text = held.text(q);
            std::fprintf(stderr, "%s holds under %s: %.*s\n",
                         holder == &fresh ? "a fresh start" : "the process", held.row(q).id.c_str(),
                         static_cast<int>(text.size()), text.data());
          }
        }
      }
      return "process " + std::to_string(index) +
             " lost a change held since its failed call, though nothing else touched it: " + what;
    }
    if (!p.doomed) {
      // Stored now, it is newer than what other processes hold unsaved of it.
      touched(p.table, p.id, index);
      ++figures_->pendingLanded;
      if (p.step) {
        steps_.emplace(p.id, p.value);
      } else if (p.key == "id") {
        renamed(p.table, p.id, p.value, index);
      } else {
        facts_[{p.table, p.id, p.key}] = p.value;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> World::checkMemory(App& fresh) {
#if defined(__SANITIZE_ADDRESS__)
  // Shadow memory and quarantine make resident size say nothing of the data.
  (void)fresh;
  return std::nullopt;
#endif
  int64_t data = 0;
  for (StoredCollection& one : storedCollections(fresh.state)) {
    for (size_t p = 0; p < one.collection->size(); ++p) {
      data += static_cast<int64_t>(one.collection->text(p).size());
    }
  }
  int64_t bound =
      baseMemory_ + (int64_t{96} << 20) + 16 * data * static_cast<int64_t>(apps_.size());
  int64_t resident = residentBytes();
  if (resident > bound) {
    return "memory grew past its bound: " + std::to_string(resident >> 20) + " MiB resident for " +
           std::to_string(data >> 10) + " KiB of objects in " + std::to_string(apps_.size()) +
           " processes (bound " + std::to_string(bound >> 20) + " MiB)";
  }
  return std::nullopt;
}

}  // namespace sorrel::sim
