/*
 * Checks a record's required fields and status, collecting every finding instead of stopping at
 * the first, and picks the identifier argument for the record tools.
 */
#include "records/record_model.h"

#include <array>

namespace sorrel {

namespace {

constexpr std::array<std::string_view, 6> kRecordStatuses = {
    "draft", "active", "accepted", "resolved", "deprecated", "superseded"};

bool isRecordStatus(std::string_view status) {
  for (std::string_view known : kRecordStatuses) {
    if (status == known) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> validateRecord(const Object& record) {
  std::vector<std::string> findings;
  if (!isPresent(record, "kind")) findings.push_back("kind is required");
  if (!isPresent(record, "title")) findings.push_back("title is required");
  if (!isPresent(record, "body") && !isPresent(record, "summary")) {
    findings.push_back("body or summary is required");
  }
  // A missing status passes as "draft"; a given one must match the list exactly, case included.
  if (!isRecordStatus(argString(record, "status", "draft"))) {
    findings.push_back(
        "status should be draft, active, accepted, resolved, superseded, or deprecated");
  }
  return findings;
}

namespace records {

// "id" wins; "record_id" is read only when that is empty. The result may be empty too, which
// findRecord refuses.
std::string recordIDArgument(const Object& args) {
  std::string id = argString(args, "id");
  return id.empty() ? argString(args, "record_id") : id;
}

}  // namespace records

}  // namespace sorrel
