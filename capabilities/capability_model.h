// What a capability is to the system: its six statuses, the validation rules
// with their finding texts, and the readers the capability tools share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "format/value.h"
#include "toolkit/app.h"
#include "toolkit/objects.h"

namespace sorrel {

// The finding texts of a capability, in rule order; empty when it is valid.
// Only "id"/"title"/"name", "purpose"/"body"/"summary" and "status" are
// examined; a missing status reads as draft.
std::vector<std::string> validateCapability(const Object& capability);

}  // namespace sorrel
