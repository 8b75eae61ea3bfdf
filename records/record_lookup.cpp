#include "records/record_lookup.h"

namespace sorrel {

Result<Found> findRecord(const App& app, std::string_view id) {
  if (id.empty()) return fail("record id is required");
  std::optional<size_t> position = app.state.records.findID(id);
  if (!position) return fail("record not found: " + std::string(id));
  return Found{app.state.records.at(*position), *position};
}

Status checkRecordIDFree(const App& app, std::string_view id, std::optional<size_t> self) {
  if (id.empty()) return Status::OK();
  const Collection& records = app.state.records;
  std::optional<size_t> holder = records.findID(id);
  if (holder && holder != self) return fail("record already exists: " + std::string(id));
  // Records without an "id" of their own hold the identifier they were saved
  // under; only then is a scan needed.
  if (!records.findID("")) return Status::OK();
  for (size_t position = 0; position < records.size(); ++position) {
    if (self && position == *self) continue;
    std::string held(records.keyText(position, TopLevelKey::kID));
    if (held.empty()) held = records.row(position).id;
    if (held == id) return fail("record already exists: " + std::string(id));
  }
  return Status::OK();
}

}  // namespace sorrel
