// sorrel.record_template and sorrel.validate_record: read-only help for
// writing a record that submission will accept.
#include "records/record_model.h"
#include "records/record_tools.h"

namespace sorrel {

Result<Value> recordTemplate(App& app, Object& args) {
  // The template is the same for every kind; only the kind is echoed.
  return Value{{"kind", argString(args, "kind", "note")},
               {"status", "draft"},
               {"title", ""},
               {"body", ""},
               {"scope", "workspace:" + app.workspace},
               {"tags", Value::array()},
               {"metadata", emptyObject()}};
}

Result<Value> validateRecordTool(App&, Object& args) {
  std::vector<std::string> findings = validateRecord(objectArgument(args, "record"));
  return Value{{"valid", findings.empty()}, {"findings", findingsValue(findings)}};
}

}  // namespace sorrel
