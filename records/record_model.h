// What a record is to the system: the statuses it may hold, the validation
// rules with their finding texts, and how a tool takes a record from its
// arguments.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "format/value.h"
#include "toolkit/objects.h"

namespace sorrel {

// The finding texts of a record, in a fixed order; empty when it is valid.
// Only "kind", "title", "body"/"summary" and "status" are examined, and a
// missing status passes.
std::vector<std::string> validateRecord(const Object& record);

// Helpers the record tools share; a namespace of their own keeps them apart
// from helpers of the same name in other tool families.
namespace records {

// The record identifier argument: "id", or "record_id" when "id" is missing.
std::string recordIDArgument(const Object& args);

}  // namespace records

}  // namespace sorrel
