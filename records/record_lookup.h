// Finding a stored record by identifier, for every tool that reads or changes one.
#pragma once

#include <optional>
#include <string_view>

#include "toolkit/app.h"
#include "toolkit/readers.h"

namespace sorrel {

// The first record whose "id" equals `id` byte for byte ("name" is not
// consulted): a copy and its position. Fails with "record id is required" or
// "record not found: <id>".
Result<Found> findRecord(const App& app, std::string_view id);

}  // namespace sorrel
