/*
 * Resolves an identifier to a copy of its record plus the position a caller needs to put a changed
 * copy back.
 */
#include "records/record_lookup.h"

namespace sorrel {

Result<Found> findRecord(const App& app, std::string_view id) {
  if (id.empty()) return fail("record id is required");
  std::optional<size_t> position = app.state.records.findID(id);
  if (!position) return fail("record not found: " + std::string(id));
  return Found{app.state.records.at(*position), *position};
}

}  // namespace sorrel
