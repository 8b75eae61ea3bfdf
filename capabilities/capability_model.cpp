/*
 * Checks a capability against three independent rules and collects one text for each broken rule,
 * so an object can return several findings at once.
 */
#include "capabilities/capability_model.h"

#include <array>

namespace sorrel {

namespace {

// The status finding below spells out these same six names; change both together.
constexpr std::array<std::string_view, 6> kStatuses = {"draft",      "testing",    "active",
                                                       "deprecated", "superseded", "revoked"};

}  // namespace

std::vector<std::string> validateCapability(const Object& capability) {
  std::vector<std::string> findings;
  if (firstGiven(capability, {"id", "title", "name"}).empty()) {
    findings.push_back("id, title, or name is required");
  }
  if (firstGiven(capability, {"purpose", "body", "summary"}).empty()) {
    findings.push_back("purpose, body, or summary is required");
  }
  // A status that is present is compared exactly, so "Active" is a finding although "active" is
  // allowed.
  std::string status = argString(capability, "status", "draft");
  bool known = false;
  for (std::string_view allowed : kStatuses) known = known || status == allowed;
  if (!known) {
    findings.push_back(
        "status should be draft, testing, active, deprecated, superseded, or revoked");
  }
  return findings;
}

}  // namespace sorrel
