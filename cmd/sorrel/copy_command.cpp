// `sorrel copy -from SOURCE -to TARGET [-workspace NAME]`: moves a workspace
// between a SQLite file and a PostgreSQL database (or between two of
// either). It stays out of the usage line of the serving commands; the
// README documents it.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cmd/sorrel/commands.h"
#include "store/connection_url.h"
#include "store/workspace.h"
#include "store/workspace_copy.h"

namespace sorrel {

Status runCopy(const Words& args) {
  std::string from, to, workspace;
  auto flags = std::make_unique<FlagSet>("copy", std::cerr);
  flags->addString("from", &from, "",
                   "the workspace's database: a SQLite file path or a PostgreSQL connection URL");
  flags->addString("to", &to, "",
                   "where to copy it: a SQLite file path or a PostgreSQL connection URL; it must "
                   "not hold the workspace yet");
  const char* named = std::getenv("SORREL_WORKSPACE");
  flags->addString("workspace", &workspace, named != nullptr ? named : "",
                   "workspace name (default local-agent)");
  Status s = flags->parse(args);
  if (!s.ok()) return s;
  if (from.empty()) return fail("copy: -from is required");
  if (to.empty()) return fail("copy: -to is required");
  std::string root;
  settleLocation(root, workspace);

  auto copied = copyWorkspace(from, to, workspace);
  if (!copied.ok()) return copied.status();
  auto shown = [](const std::string& location) {
    return isDatabaseURL(location) ? removePassword(location) : location;
  };
  std::string line =
      "copied workspace " + workspace + " from " + shown(from) + " to " + shown(to) + ":";
  for (const auto& [table, count] : copied->tables) {
    line += " " + table + " " + std::to_string(count) + ",";
  }
  line += " version snapshots " + std::to_string(copied->snapshots) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return fail("write output: short write");
  }
  return Status::OK();
}

}  // namespace sorrel
