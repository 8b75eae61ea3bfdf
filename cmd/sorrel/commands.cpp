#include "cmd/sorrel/commands.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "format/json_text.h"
#include "format/unicode.h"
#include "server/http_gateway.h"
#include "server/json_rpc.h"
#include "server/tool_registry.h"
#include "store/connection_url.h"
#include "store/paths.h"

namespace sorrel {

namespace {

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

Status writeStdout(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return fail("write output: short write");
  }
  return Status::OK();
}

}  // namespace

bool envBool(const char* name) {
  std::string value = toLower(trimSpace(envText(name)));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::unique_ptr<FlagSet> commonFlags(const std::string& command, CommonFlags& values,
                                     std::ostream& errors) {
  auto flags = std::make_unique<FlagSet>(command, errors);
  std::string root = envText("SORREL_ROOT");
  if (root.empty()) root = joinPath({homeDir(), ".sorrel"});
  std::string workspace = envText("SORREL_WORKSPACE");
  if (workspace.empty()) workspace = kDefaultWorkspace;
  flags->addString("root", &values.root, root, "Sorrel local state root");
  flags->addString("workspace", &values.workspace, workspace, "workspace name");
  flags->addBool("enable-actions", &values.enableActions,
                 envBool("SORREL_ENABLE_ACTIONS") || envBool("SORREL_ENABLE_LOCAL_ACTIONS"),
                 "allow registered local actions to execute commands");
  flags->addBool("compat-tools", &values.compatTools, envBool("SORREL_ENABLE_COMPAT_TOOLS"),
                 "expose deprecated compatibility alias tools");
  flags->addBool("typed-tools", &values.typedTools, envBool("SORREL_TYPED_TOOLS"),
                 "describe every tool's arguments for model hosts");
  std::string database = envText("SORREL_DATABASE_URL");
  flags->addString("database", &values.database, database,
                   "PostgreSQL connection URL for a shared workspace; empty: the SQLite file "
                   "under the root");
  // The usage listing goes to standard error, where a password must not.
  flags->showDefaultAs("database", removePassword(database));
  return flags;
}

namespace {

Settings settingsFromFlags(const CommonFlags& values) {
  return {values.enableActions, values.compatTools, values.typedTools};
}

}  // namespace

Result<std::unique_ptr<App>> appFromFlags(const CommonFlags& values) {
  return newApp(values.root, values.workspace, settingsFromFlags(values), values.database);
}

Status runMCP(const Words& args, int inFd, int outFd) {
  CommonFlags values;
  auto flags = commonFlags("mcp", values, std::cerr);
  Status s = flags->parse(args);
  if (!s.ok()) return s;
  auto app = unopenedApp(values.root, values.workspace, settingsFromFlags(values), values.database);
  s = app->openDatabase();
  if (!s.ok()) return s;
  // A large workspace loads while the host's first requests (initialize,
  // tools/list) are answered, so that a host waits for it only when it calls
  // a tool. A small one loads first, in a few milliseconds, as every other
  // command's does.
  constexpr size_t kRowsToLoadWhileServing = 65536;
  auto rows = app->roughObjectCount();
  if (rows.ok() && *rows >= kRowsToLoadWhileServing) {
    return serveJSONRPCWhileLoading(*app, inFd, outFd);
  }
  s = app->loadObjects();
  if (!s.ok()) return s;
  return serveJSONRPC(*app, inFd, outFd);
}

Status runServe(const Words& args) {
  CommonFlags values;
  auto flags = commonFlags("serve", values, std::cerr);
  std::string addr;
  flags->addString("addr", &addr, "127.0.0.1:38789", "HTTP listen address");
  Status s = flags->parse(args);
  if (!s.ok()) return s;
  auto app = appFromFlags(values);
  if (!app.ok()) return app.status();
  s = writeStdout("sorrel local http listening on http://" + addr + "\n");
  if (!s.ok()) return s;
  return serveHTTP(**app, addr);
}

Status runSmoke(const Words& args) {
  CommonFlags values;
  auto flags = commonFlags("smoke", values, std::cerr);
  Status s = flags->parse(args);
  if (!s.ok()) return s;
  auto app = appFromFlags(values);
  if (!app.ok()) return app.status();

  Object bootstrapArgs = {{"task", "smoke test"}};
  auto bootstrap = callTool(**app, "sorrel.agent_bootstrap", &bootstrapArgs);
  if (!bootstrap.ok()) return bootstrap.status();
  Object captureArgs = {{"kind", "evidence"},
                        {"title", "Local kit smoke test"},
                        {"body", "The local tool surface can bootstrap and write records."},
                        {"tags", Value::array({"smoke"})}};
  auto record = callTool(**app, "sorrel.capture_learning", &captureArgs);
  if (!record.ok()) return record.status();

  Value report = {
      {"bootstrap", std::move(*bootstrap)}, {"record", std::move(*record)}, {"status", "ok"}};
  return writeStdout(toIndentedJSON(report) + "\n");
}

void exitErr(const Status& status) {
  std::fflush(stdout);
  std::cerr << "sorrel: " << status.message() << "\n";
  std::cerr.flush();
  std::exit(1);
}

}  // namespace sorrel
