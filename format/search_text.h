// The search rule every tool shares: an object matches a query when each
// white-space separated word of the lower-cased query occurs in the object's
// lower-cased JSON text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sorrel {

// A search query: its white-space separated terms, lower-cased.
class SearchQuery {
 public:
  explicit SearchQuery(std::string_view query);
  // True for an empty or all-blank query, which keeps everything.
  bool blank() const { return terms_.empty(); }
  // True when every term occurs in the (already lower-cased) text.
  bool matches(std::string_view loweredText) const;
  const std::vector<std::string_view>& terms() const { return terms_; }

 private:
  std::string lowered_;
  std::vector<std::string_view> terms_;
};

// Appends the lower-cased text (as toLower gives it) to `out`. `ascii` says
// the text holds no byte of 0x80 or above, which allows a byte-wise mapping.
void appendLowered(std::string& out, std::string_view text, bool ascii);

}  // namespace sorrel
