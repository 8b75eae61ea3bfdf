// Reads arbitrary bytes as JSON text and checks that what the writer makes of
// the value reads back as the same value and writes again as the same text.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "format/json_text.h"

namespace {

void check(bool holds, const char* what, std::string_view text) {
  if (holds) return;
  std::fprintf(stderr, "json round trip broken: %s\ntext: %.*s\n", what,
               static_cast<int>(text.size()), text.data());
  std::abort();
}

// Equal values, and doubles equal in their sign too: the writer keeps -0.
bool sameValue(const sorrel::Value& a, const sorrel::Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case sorrel::Value::value_t::object: {
      if (a.size() != b.size()) return false;
      auto i = a.begin();
      auto j = b.begin();
      for (; i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !sameValue(i.value(), j.value())) return false;
      }
      return true;
    }
    case sorrel::Value::value_t::array:
      if (a.size() != b.size()) return false;
      for (size_t k = 0; k < a.size(); ++k) {
        if (!sameValue(a[k], b[k])) return false;
      }
      return true;
    case sorrel::Value::value_t::number_float:
      return a.get<double>() == b.get<double>() &&
             std::signbit(a.get<double>()) == std::signbit(b.get<double>());
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = sorrel::parseJSON(input);
  if (!first.ok()) return 0;

  std::string text = sorrel::toJSON(*first);
  auto second = sorrel::parseJSON(text);
  check(second.ok(), "compact text does not parse", text);
  check(sameValue(*first, *second), "compact text reads back as another value", text);
  check(sorrel::toJSON(*second) == text, "second write differs from the first", text);

  std::string indented = sorrel::toIndentedJSON(*first);
  auto third = sorrel::parseJSON(indented);
  check(third.ok(), "indented text does not parse", indented);
  check(sameValue(*first, *third), "indented text reads back as another value", indented);
  return 0;
}
