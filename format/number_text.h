// The two written forms of a double: its default text form and its JSON text.
// Both use the shortest decimal digits that read back to the same double.
#pragma once

#include <string>

namespace sorrel {

// Plain decimal when the decimal exponent is -4..5, otherwise exponent form
// with a sign and at least two digits (1e+06, 1e-05).
void appendTextNumber(std::string& out, double x);

// Plain decimal when 1e-6 <= |x| < 1e21 (or zero), otherwise exponent form
// without leading exponent zeros (1e+21, 1e-7). Non-finite values write null.
void appendJSONNumber(std::string& out, double x);

}  // namespace sorrel
