// What a record is to the system: the statuses it may hold, the validation
// rules with their finding texts, and how a tool takes a record from its
// arguments.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "format/value.h"
#include "toolkit/readers.h"

namespace sorrel {

// The finding texts of a record, in a fixed order; empty when it is valid.
// Only "kind", "title", "body"/"summary" and "status" are examined, and a
// missing status passes.
std::vector<std::string> validateRecord(const Object& record);

// Helpers the record tools share; a namespace of their own keeps them apart
// from helpers of the same name in other tool families.
namespace records {

// The record that a tool takes from its arguments: a copy of "record" when
// that is an object with at least one entry, otherwise a copy of the whole
// argument object (any "record" key included). A non-object gives an empty object.
Object recordArgument(const Object& args);

// The record identifier argument: "id", or "record_id" when "id" is missing.
std::string recordIDArgument(const Object& args);

// The text of the first key present in the arguments, in the order given;
// empty when none is.
std::string firstPresent(const Object& args, std::initializer_list<std::string_view> keys);

// A list of finding texts as a result value: null when there is none.
Value findingsValue(const std::vector<std::string>& findings);

// A list of objects as a result value: [] when there is none.
Value objectListValue(const ObjectList& list);

// Joins finding texts with a semicolon and a blank.
std::string joinFindings(const std::vector<std::string>& findings);

}  // namespace records

}  // namespace sorrel
