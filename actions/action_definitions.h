// The action object and its validation rules.
#pragma once

#include <string>
#include <vector>

#include "format/value.h"

namespace sorrel {

// The findings of an action object, in rule order, with no default filled in;
// an empty list means the action is valid.
std::vector<std::string> validateAction(const Object& action);

}  // namespace sorrel
