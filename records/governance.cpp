// The wording audit and governance reports. They only read: nothing here
// changes the workspace or saves.
#include <array>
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

int64_t countWhere(const Collection& collection, bool (*test)(const Object&)) {
  int64_t count = 0;
  for (const Object& object : collection) {
    if (test(object)) ++count;
  }
  return count;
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
  int64_t missingBody = countWhere(state.records, [](const Object& record) {
    return !isPresent(record, "body") && !isPresent(record, "summary");
  });
  int64_t draftCapabilities = countWhere(state.records,
                                         [](const Object& record) {
                                           return argString(record, "kind") == "capability" &&
                                                  argString(record, "status") == "draft";
                                         }) +
                              countWhere(state.capabilities, [](const Object& capability) {
                                return argString(capability, "status") == "draft";
                              });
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
