// Finding a stored record by identifier, for every tool that reads or changes
// one, and keeping identifiers unique among records.
#pragma once

#include <optional>
#include <string_view>

#include "store/app.h"
#include "toolkit/readers.h"

namespace sorrel {

// The first record whose "id" equals `id` byte for byte ("name" is not
// consulted): a copy and its position. Fails with "record id is required" or
// "record not found: <id>".
Result<Found> findRecord(const App& app, std::string_view id);

// Fails with "record already exists: <id>" when a record other than the one at
// `self` holds `id`. Two records with one identifier would make every later
// save of the records table fail, so writers check before changing anything.
// An empty `id` is never taken: the row gets a generated identifier when saved.
// A record without an "id" of its own holds the identifier its row was saved
// under.
Status checkRecordIDFree(const App& app, std::string_view id,
                         std::optional<size_t> self = std::nullopt);

}  // namespace sorrel
