// The wording audit and governance reports. They only read: nothing here
// changes the workspace or saves.
#include <array>
#include <optional>
#include <string_view>

#include "format/unicode.h"
#include "records/record_lookup.h"
#include "records/record_model.h"
#include "records/record_tools.h"

namespace sorrel {

namespace {

// Phrases that stand in for evidence; a record should say what was measured instead.
constexpr std::array<std::string_view, 18> kVaguePhrases = {
    "game changer", "revolutionary", "transformative",  "seamless",       "robust",
    "scalable",     "best-in-class", "cutting edge",    "leverage",       "synergy",
    "unlock",       "supercharge",   "experts agree",   "everyone knows", "obviously",
    "simply",       "just works",    "production ready"};

constexpr char kVagueIssue[] =
    "vague or inflated wording; replace with concrete evidence or measurable behavior";

// Each phrase found anywhere in the lower-cased prose counts once; there are no
// word boundaries, and hyphens and blanks must match exactly.
Value auditProse(std::string_view prose) {
  std::string lowered = toLower(prose);
  Value findings = Value::array();
  for (std::string_view phrase : kVaguePhrases) {
    if (lowered.find(phrase) != std::string::npos) {
      findings.push_back({{"phrase", phrase}, {"issue", kVagueIssue}});
    }
  }
  int64_t count = static_cast<int64_t>(findings.size());
  return Value{{"finding_count", count},
               {"findings", count == 0 ? Value(nullptr) : std::move(findings)}};
}

}  // namespace

Result<Value> auditSlop(App&, Object& args) {
  return auditProse(firstGiven(args, {"text", "body"}));
}

Result<Value> governRecord(App& app, Object& args) {
  Object record;
  const Value* given = lookup(args, "record");
  if (given != nullptr && given->is_object() && !given->empty()) {
    record = *given;
  } else {
    auto found = findRecord(app, records::recordIDArgument(args));
    if (!found.ok()) return found.status();
    record = std::move(found->object);
  }
  std::vector<std::string> findings = validateRecord(record);
  // Only the body is audited; wording never makes a record invalid.
  return Value{{"valid", findings.empty()},
               {"record_findings", findingsValue(findings)},
               {"slop", auditProse(argString(record, "body"))}};
}

Result<Value> governWorkspace(App& app, Object&) {
  const State& state = app.state;
  // Counted from what the store keeps as objects change, so no object is read.
  const Collection& records = state.records;
  auto missingBody =
      static_cast<int64_t>(records.countLacking({TopLevelValue::kBody, TopLevelValue::kSummary}));
  int64_t draftCapabilities = 0;
  for (size_t i :
       records.positionsOfKind([](std::string_view kind) { return kind == "capability"; })) {
    if (records.keyText(i, TopLevelKey::kStatus) == "draft") ++draftCapabilities;
  }
  for (size_t i = 0; i < state.capabilities.size(); ++i) {
    if (state.capabilities.keyText(i, TopLevelKey::kStatus) == "draft") ++draftCapabilities;
  }
  return Value{{"workspace", app.workspace},
               {"record_count", static_cast<int64_t>(state.records.size())},
               {"artifact_count", static_cast<int64_t>(state.artifacts.size())},
               {"capability_count", static_cast<int64_t>(state.capabilities.size())},
               {"missing_body", missingBody},
               {"draft_capabilities", draftCapabilities},
               {"action_count", static_cast<int64_t>(state.actions.size())},
               {"actions_enabled", app.actionsEnabled}};
}

}  // namespace sorrel
