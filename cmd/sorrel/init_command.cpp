// `sorrel init`: seeds an empty workspace with a first record and writes the
// client configuration files into the state root.
#include <cstdio>
#include <iostream>
#include <vector>

#include "cmd/sorrel/commands.h"
#include "format/quote.h"
#include "records/record_tools.h"
#include "store/connection_url.h"
#include "store/paths.h"

namespace sorrel {

namespace {

constexpr char kEnvFile[] = "sorrel-local.env";
constexpr char kGooseFile[] = "goose-sorrel-extension.yaml";

// The record that tells agents what this workspace is.
Object seedRecord(const std::string& workspace) {
  return {{"kind", "handoff"},
          {"status", "active"},
          {"title", "Local Sorrel initialized"},
          {"body",
           "This workspace is a local-only Sorrel MCP state store. Use sorrel.agent_bootstrap "
           "before substantial work and capture durable learnings as records."},
          {"scope", "workspace:" + workspace},
          {"tags", Value::array({"bootstrap", "local"})}};
}

const char* boolText(bool on) { return on ? "true" : "false"; }

// The server's settings as NAME=value lines, written as they are (no quoting).
std::string envFileText(const App& app) {
  return "SORREL_ROOT=" + app.root + "\nSORREL_WORKSPACE=" + app.workspace +
         "\nSORREL_ENABLE_ACTIONS=" + boolText(app.actionsEnabled) +
         "\nSORREL_ENABLE_COMPAT_TOOLS=" + boolText(app.compatTools) + "\n";
}

// The goose extension entry that starts this executable in mcp mode. goose
// reads a stdio extension's program from `cmd:` and needs its `name:`; the
// `command:` line stays for readers of the older form. The model reads the
// tools' arguments and errors only with typed tools, so the entry turns them
// on; the execution and compatibility switches are deliberately left out. A
// workspace in PostgreSQL is named by its URL without the password: the server
// started from this file takes it from where libpq looks (PGPASSWORD, the
// password file, a service file), never from a file written here.
std::string gooseFileText(const App& app, const std::string& executable) {
  std::string program = quoteText(executable);
  std::vector<std::string> lines = {
      "extensions:",
      "  sorrel-local:",
      "    enabled: true",
      "    type: stdio",
      "    name: sorrel-local",
      "    cmd: " + program,
      "    command: " + program,
      "    args:",
      "      - mcp",
      "      - --root",
      "      - " + quoteText(app.root),
      "      - --workspace",
      "      - " + quoteText(app.workspace),
      "      - --typed-tools",
  };
  if (!app.databaseURL.empty()) {
    lines.push_back("      - --database");
    lines.push_back("      - " + quoteText(removePassword(app.databaseURL)));
  }
  lines.push_back("    timeout: 300");
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

Status writeStdout(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return fail("write output: short write");
  }
  return Status::OK();
}

}  // namespace

Status writeLocalConfigs(const App& app) {
  // An unknown executable path is not an error: the command line stays empty.
  std::string executable = executablePath();
  Status s = writeFile(joinPath({app.root, kEnvFile}), envFileText(app));
  if (!s.ok()) return s;
  return writeFile(joinPath({app.root, kGooseFile}), gooseFileText(app, executable));
}

Status runInit(const Words& args) {
  CommonFlags values;
  auto flags = commonFlags("init", values, std::cerr);
  Status s = flags->parse(args);
  if (!s.ok()) return s;
  auto built = appFromFlags(values);
  if (!built.ok()) return built.status();
  App& app = **built;

  // Only records count: a workspace with other objects but no record is still seeded.
  if (app.state.records.empty()) {
    Object submission = {{"record", seedRecord(app.workspace)}};
    // A rejected seed is not reported; the save below still runs.
    (void)submitRecord(app, submission);
  }
  s = app.save();
  if (!s.ok()) return s;
  s = writeLocalConfigs(app);
  if (!s.ok()) return s;
  return writeStdout("initialized " + app.dbPath() +
                     "\ngoose config: " + joinPath({app.root, kGooseFile}) + "\n");
}

}  // namespace sorrel
