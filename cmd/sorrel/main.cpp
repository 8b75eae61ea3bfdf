#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "cmd/sorrel/commands.h"

namespace {

constexpr char kUsageLine[] = "usage: sorrel <init|mcp|serve|smoke> [flags]\n";

}  // namespace

int main(int argc, char** argv) {
  // A closed output pipe is reported as a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit fails with an error the save reports.
  std::signal(SIGXFSZ, SIG_IGN);

  if (argc < 2) {
    std::fputs(kUsageLine, stderr);
    return 2;
  }
  std::string command = argv[1];
  sorrel::Words args(argv + 2, argv + argc);
  sorrel::Status s;
  if (command == "init") {
    s = sorrel::runInit(args);
  } else if (command == "mcp") {
    s = sorrel::runMCP(args, STDIN_FILENO, STDOUT_FILENO);
  } else if (command == "serve") {
    s = sorrel::runServe(args);
  } else if (command == "smoke") {
    s = sorrel::runSmoke(args);
  } else if (command == "copy") {
    // Not in the usage line, which names the commands that serve a workspace.
    s = sorrel::runCopy(args);
  } else {
    std::fputs(kUsageLine, stderr);
    return 2;
  }
  if (!s.ok()) sorrel::exitErr(s);
  return 0;
}
