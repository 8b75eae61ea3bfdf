// What the fuzz targets share: a scratch directory that goes away when the
// target ends, a workspace in it, and a way to stop with a message.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "toolkit/app.h"

namespace sorrel::fuzz {

// Prints what went wrong and aborts, which libFuzzer reports as a finding.
[[noreturn]] void die(const char* what, std::string_view detail = {});

// Makes a directory in memory-backed storage when the machine has it; it is
// removed when the process exits.
std::string scratchDirectory(const char* name);

// Opens the default workspace under `root`. The fuzzer needs speed, not
// durability, so commits are not synced.
std::unique_ptr<App> openWorkspace(const std::string& root, bool compatTools);

// Deletes every row and loads again, so each input starts on an empty
// workspace and a finding replays from its input alone. Much faster than
// making a new workspace.
void emptyWorkspace(App& app);

}  // namespace sorrel::fuzz
