// File paths: joined with "/" and cleaned, as the workspace layout uses them.
#pragma once

#include <string>
#include <string_view>

#include "format/result.h"

namespace sorrel {

// Lexically cleans a path: no doubled separators, no "." parts, ".." resolved
// where possible, no trailing separator; an empty path becomes ".".
std::string cleanPath(std::string_view path);

// Joins non-empty parts with "/" and cleans the result.
std::string joinPath(std::initializer_list<std::string_view> parts);

// The user's home directory ($HOME), or "." when it is unset or empty.
std::string homeDir();

// Creates a directory and its missing parents with permission 0755.
Status makeDirs(const std::string& path);

// Writes a whole file: created with 0644 (less the umask) when missing,
// otherwise emptied and rewritten, keeping its permissions.
Status writeFile(const std::string& path, std::string_view content);

// The absolute path of the running executable, or empty when unknown.
std::string executablePath();

}  // namespace sorrel
