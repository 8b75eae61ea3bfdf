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
  if (!isRecordStatus(argString(record, "status", "draft"))) {
    findings.push_back(
        "status should be draft, active, accepted, resolved, superseded, or deprecated");
  }
  return findings;
}

namespace records {

Object recordArgument(const Object& args) {
  const Value* inner = lookup(args, "record");
  if (inner != nullptr && inner->is_object() && !inner->empty()) return *inner;
  return args.is_object() ? args : emptyObject();
}

std::string recordIDArgument(const Object& args) {
  std::string id = argString(args, "id");
  return id.empty() ? argString(args, "record_id") : id;
}

std::string firstPresent(const Object& args, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string text = argString(args, key);
    if (!text.empty()) return text;
  }
  return "";
}

Value findingsValue(const std::vector<std::string>& findings) {
  if (findings.empty()) return Value(nullptr);
  Value list = Value::array();
  for (const std::string& finding : findings) list.push_back(finding);
  return list;
}

Value objectListValue(const ObjectList& list) {
  Value out = Value::array();
  for (const Object& object : list) out.push_back(object);
  return out;
}

std::string joinFindings(const std::vector<std::string>& findings) {
  std::string joined;
  for (const std::string& finding : findings) {
    if (!joined.empty()) joined += "; ";
    joined += finding;
  }
  return joined;
}

}  // namespace records

}  // namespace sorrel
