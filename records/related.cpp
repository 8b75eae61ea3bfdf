// related_records: the records that belong with a given one, through one step
// of supersession in either direction or a shared tag.
#include <functional>
#include <set>

#include "format/canonical_json.h"
#include "records/record_lookup.h"
#include "records/record_model.h"
#include "records/record_tools.h"

namespace sorrel {

namespace {

using TagSet = std::set<std::string, std::less<>>;

// Whether the record at `position` holds one of `tags`, as argStringSlice
// reads its "tags". The texts are taken from where the value stands in the
// stored text when they can be, so a look at every record reads none.
bool sharesTag(const Collection& records, size_t position, const TagSet& tags,
               std::vector<std::string_view>& items) {
  std::optional<std::string_view> text = records.valueText(position, TopLevelValue::kTags);
  if (text && plainTextItems(*text, &items)) {
    for (std::string_view tag : items) {
      if (tags.count(tag) != 0) return true;
    }
    return false;
  }
  for (const std::string& tag : argStringSlice(records.at(position), "tags")) {
    if (tags.count(tag) != 0) return true;
  }
  return false;
}

}  // namespace

Result<Value> relatedRecords(App& app, Object& args) {
  auto found = findRecord(app, records::recordIDArgument(args));
  if (!found.ok()) return found.status();
  const Object& given = found->object;
  std::string givenID = argString(given, "id");
  std::string givenSuccessor = argString(given, "superseded_by");
  std::vector<std::string> givenTags = argStringSlice(given, "tags");
  TagSet tags(givenTags.begin(), givenTags.end());
  size_t limit = static_cast<size_t>(argLimit(args, "limit", 20));

  // Every related record is counted; only the first `limit` are copied.
  const Collection& records = app.state.records;
  ObjectList related;
  int64_t count = 0;
  std::vector<std::string_view> items;
  for (size_t position = 0; position < records.size(); ++position) {
    std::string_view id = records.keyText(position, TopLevelKey::kID);
    if (id == givenID) continue;
    // An empty "superseded_by" links nothing: givenID is never empty, and a
    // record without an id matches only a given record that names a successor.
    bool linked = records.keyText(position, TopLevelKey::kSupersededBy) == givenID ||
                  (!givenSuccessor.empty() && givenSuccessor == id);
    if (!linked) linked = sharesTag(records, position, tags, items);
    if (!linked) continue;
    ++count;
    if (related.size() < limit) related.push_back(records.at(position));
  }
  return Value{{"records", objectListValue(related)}, {"count", count}};
}

}  // namespace sorrel
