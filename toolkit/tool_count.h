// How many tools the server offers, for reports that name the number.
#pragma once

namespace sorrel {

inline constexpr int kCoreToolCount = 46;
inline constexpr int kCompatAliasCount = 11;

inline int toolCount(bool compatTools) {
  return compatTools ? kCoreToolCount + kCompatAliasCount : kCoreToolCount;
}

}  // namespace sorrel
