// The one JSON writer and reader of the system.
//
// Written text has object keys in byte order, <, > and & as \u003c, \u003e and
// \u0026, invalid UTF-8 as U+FFFD, and numbers in the shortest form that reads
// back to the same double (plain decimal for 1e-6 <= |x| < 1e21, otherwise
// exponent form such as 1e+21 or 1e-7). The writer never throws.
#pragma once

#include <string>
#include <string_view>

#include "format/json_scan.h"
#include "format/result.h"
#include "format/value.h"

namespace sorrel {

// Lists and objects nested deeper than this are refused in what callers send.
inline constexpr int kMaxJSONDepth = 1000;
// How deep a stored object may nest. Tools keep caller input under keys of
// their own (a correction's patch, a run step's payload), a few levels below
// the top, so the store accepts more than callers may send; it refuses to
// store anything deeper, and reads back everything it stored.
inline constexpr int kMaxStoredDepth = kMaxJSONDepth + 100;

// Compact JSON text.
std::string toJSON(const Value& value);

// JSON text indented by two blanks per level; empty lists and objects stay [] and {}.
std::string toIndentedJSON(const Value& value);

// Appends compact JSON text to `out`.
void appendJSON(std::string& out, const Value& value);

// Parses one JSON value; every number becomes a double. Invalid UTF-8 bytes are
// read as U+FFFD. Text after the value, or nesting deeper than `maxDepth`, is
// an error.
Result<Value> parseJSON(std::string_view text, int maxDepth = kMaxJSONDepth);

// Parses the part of `text` that `scan` (a scanJSON of it) covers, as
// parseJSON does, without reading the text again for what the scan found.
Result<Value> parseScannedJSON(std::string_view text, const JSONScan& scan,
                               int maxDepth = kMaxJSONDepth);

// The deepest nesting of lists and objects in a value (a flat object is 1).
int jsonDepth(const Value& value);

}  // namespace sorrel
