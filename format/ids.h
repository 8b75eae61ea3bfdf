// Timestamps, identifiers and safe names.
#pragma once

#include <string>
#include <string_view>

namespace sorrel {

// The current UTC time as RFC 3339 text with whole seconds and Z; such texts
// sort chronologically.
std::string now();

// safeName(prefix) (or "local" when that is empty), the Unix time in nanoseconds
// in base 36, and eight hex digits of kernel randomness, joined by underscores.
std::string newID(std::string_view prefix);

// Trims, lower-cases, and replaces every character other than a-z, 0-9, '-' and
// '_' by '-'; strips hyphens at both ends; "local" when nothing is left.
std::string safeName(std::string_view text);

}  // namespace sorrel
