// Starting one local program and collecting what it prints, under a time limit.
// The program is started directly (never through a shell), in a process group
// of its own, with standard output and standard error on one pipe.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sorrel {

struct ProcessSpec {
  // A name without a slash is searched in the absolute directories of the
  // server's PATH; a name with a slash is a path, relative ones taken from `dir`.
  std::string program;
  std::vector<std::string> args;
  // Working directory; empty means the server's own.
  std::string dir;
  // Complete environment as NAME=value entries.
  std::vector<std::string> env;
  // The whole standard input; without it standard input is the null device.
  std::optional<std::string> input;
  int timeoutSeconds = 120;
};

struct ProcessOutcome {
  // What was written to standard output and standard error, in the order
  // written, with bytes that are not valid UTF-8 replaced by U+FFFD: all of it
  // up to 1 MiB, else its first and last 512 KiB around a line that says how
  // many bytes were left out (see OutputBuffer).
  std::string output;
  // Empty when the program started and exited with status 0; otherwise why it
  // failed: the start failure, "exit status N" or "signal: <name>".
  std::string error;
};

// Leftover processes that still hold the output open after the program ended
// are waited for at most this long; they are not killed.
inline constexpr int kLeftoverGraceMillis = 2000;

// Runs the program to its end, or kills its whole process group with SIGKILL
// when the time limit passes first. Never leaves a zombie or an open
// descriptor behind. A program that cannot be started is an outcome, not an
// exception: its `error` says why and its output is empty.
ProcessOutcome runProcess(const ProcessSpec& spec);

// The path a program name resolves to: names with a slash stay as they are;
// other names are searched in the absolute entries of `searchPath` (a
// colon-separated list) for an executable regular file. Empty when not found.
std::string findProgram(const std::string& name, const std::string& searchPath);

}  // namespace sorrel
