// The values of a JSON text as a person reads them: every text with its
// escapes undone and every number, each with the top-level key it sits under.
// Keys, punctuation and the literals true, false and null are not values a
// reader would search for, so they are left out.
#pragma once

#include <functional>
#include <string_view>

namespace sorrel {

// Calls `visit` with the top-level key and the text of every text and number
// value inside the JSON object `json`, in the order they are written. Values
// in nested lists and objects are reported under the top-level key that holds
// them. The views last only for the call. Reading stops quietly at the first
// byte that is not valid JSON: the texts the store keeps are always valid.
void forEachValueText(
    std::string_view json,
    const std::function<void(std::string_view key, std::string_view text)>& visit);

}  // namespace sorrel
