// The program's version, from the build's project version: the server
// reports it and each save writes it into the metadata row.
#pragma once

#ifndef SORREL_VERSION
#error "SORREL_VERSION is set by the build (the project version in CMakeLists.txt)"
#endif

namespace sorrel {

inline constexpr char kStateVersion[] = SORREL_VERSION;

}  // namespace sorrel
