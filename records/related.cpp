// related_records: the records that belong with a given one, through one step
// of supersession in either direction or a shared tag.
#include <bit>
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
  std::set<std::string, std::less<>> tags(givenTags.begin(), givenTags.end());

  // The related records come from the store's groupings by tag and by
  // successor, marked on a bitmap of positions, so records that share
  // nothing with the given one are not looked at.
  const Collection& records = app.state.records;
  std::vector<uint64_t> related((records.size() + 63) / 64);
  // An empty "superseded_by" links nothing: givenID is never empty, and a
  // record without an id matches only a given record that names a successor.
  records.markWhere(
      GroupedBy::kSupersededBy, [&](std::string_view successor) { return successor == givenID; },
      related);
  if (!givenSuccessor.empty()) {
    for (size_t i : records.positionsOfID(givenSuccessor))
      related[i / 64] |= uint64_t{1} << (i % 64);
  }
  if (!tags.empty()) {
    records.markWhere(
        GroupedBy::kTags, [&](std::string_view tag) { return tags.count(tag) != 0; }, related);
  }
  for (size_t i : records.positionsOfID(givenID)) related[i / 64] &= ~(uint64_t{1} << (i % 64));

  // Every related record is counted; only the first `limit` are copied.
  size_t limit = static_cast<size_t>(argLimit(args, "limit", 20));
  ObjectList list;
  int64_t count = 0;
  for (size_t word = 0; word < related.size(); ++word) {
    count += std::popcount(related[word]);
    for (uint64_t bits = related[word]; bits != 0 && list.size() < limit; bits &= bits - 1) {
      list.push_back(records.at(word * 64 + static_cast<size_t>(std::countr_zero(bits))));
    }
  }
  return Value{{"records", objectListValue(list)}, {"count", count}};
}

}  // namespace sorrel
