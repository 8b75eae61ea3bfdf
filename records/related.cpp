// related_records: the records that belong with a given one, through one step
// of supersession in either direction or a shared tag.
#include <set>

#include "records/record_lookup.h"
#include "records/record_model.h"
#include "records/record_tools.h"

namespace sorrel {

Result<Value> relatedRecords(App& app, Object& args) {
  auto found = findRecord(app, records::recordIDArgument(args));
  if (!found.ok()) return found.status();
  const Object& given = found->object;
  std::string givenID = argString(given, "id");
  std::string givenSuccessor = argString(given, "superseded_by");
  std::vector<std::string> givenTags = argStringSlice(given, "tags");
  std::set<std::string> tags(givenTags.begin(), givenTags.end());

  ObjectList related;
  for (const Object& record : app.state.records) {
    std::string id = argString(record, "id");
    if (id == givenID) continue;
    // An empty "superseded_by" links nothing: givenID is never empty, and a
    // record without an id matches only a given record that names a successor.
    bool linked = argString(record, "superseded_by") == givenID ||
                  (!givenSuccessor.empty() && givenSuccessor == id);
    if (!linked) {
      for (const std::string& tag : argStringSlice(record, "tags")) {
        if (tags.count(tag) != 0) {
          linked = true;
          break;
        }
      }
    }
    if (linked) related.push_back(record);
  }
  int64_t count = static_cast<int64_t>(related.size());
  related = limitMaps(related, argLimit(args, "limit", 20));
  return Value{{"records", objectListValue(related)}, {"count", count}};
}

}  // namespace sorrel
