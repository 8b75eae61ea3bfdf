// Feeds arbitrary bytes to the legacy import as the state.json of a new
// workspace, and builds the App on it as start-up does. Whatever the file
// holds, start-up either fails with an error or brings up a workspace that a
// second start reads back whole: what the import stored must load again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/scratch.h"
#include "server/tool_registry.h"
#include "store/paths.h"

namespace {

std::string gRoot;

using sorrel::fuzz::die;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gRoot = sorrel::fuzz::scratchDirectory("sorrel-fuzz-state");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::error_code ignored;
  std::string workspaces = gRoot + "/workspaces";
  std::filesystem::remove_all(workspaces, ignored);
  std::string dir = workspaces + "/" + sorrel::kDefaultWorkspace;
  if (!sorrel::makeDirs(dir).ok()) die("cannot make the workspace directory");
  std::string_view content(reinterpret_cast<const char*>(data), size);
  if (!sorrel::writeFile(dir + "/state.json", content).ok()) die("cannot write state.json");

  auto first = sorrel::newApp(gRoot, "", {});
  if (!first.ok()) return 0;
  auto second = sorrel::newApp(gRoot, "", {});
  if (!second.ok()) die("an imported workspace does not load again", second.message());
  auto before = sorrel::storedCollections((*first)->state);
  auto after = sorrel::storedCollections((*second)->state);
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i].collection->size() != after[i].collection->size()) {
      die("a collection changed size when loaded again", before[i].table);
    }
  }
  return 0;
}
