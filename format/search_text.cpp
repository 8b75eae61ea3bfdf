/*
 * Lower-cases a query once, then tests texts by plain substring search.
 */
#include "format/search_text.h"

#include "format/unicode.h"

namespace sorrel {

SearchQuery::SearchQuery(std::string_view query) : lowered_(toLower(query)) {
  // The terms are views into lowered_, so it must be filled first and stay unchanged.
  terms_ = splitSpace(lowered_);
}

bool SearchQuery::matches(std::string_view loweredText) const {
  for (std::string_view term : terms_) {
    if (loweredText.find(term) == std::string_view::npos) return false;
  }
  return true;
}

void appendLowered(std::string& out, std::string_view text, bool ascii) {
  if (!ascii) {
    out += toLower(text);
    return;
  }
  // Mapping starts here so that what `out` already held is left alone.
  size_t start = out.size();
  out.append(text);
  for (size_t i = start; i < out.size(); ++i) {
    char c = out[i];
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + 32);
  }
}

}  // namespace sorrel
