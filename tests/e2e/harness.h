// Runs the built sorrel binary as a child process and talks to it over its pipes.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace sorrel::testing {

// What a finished command printed and how it ended.
struct Finished {
  int status;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `sorrel <args>` with `input` on standard input and extra environment
// variables (an empty value unsets the variable), and waits for it to end.
Finished runSorrel(const std::vector<std::string>& args, const std::string& input = "",
                   const std::map<std::string, std::string>& env = {});

// A running `sorrel mcp` (or any command) with piped standard streams.
class Server {
 public:
  Server(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Writes one line and reads one reply line (empty when the server closed).
  std::string request(const std::string& line);
  // Sends a tools/call and returns the reply line.
  std::string call(const std::string& tool, const std::string& argumentsJSON = "{}");
  void send(const std::string& text);
  std::string readLine();
  // Closes standard input and waits; returns the exit status.
  int finish();
  // Sends `signal` and waits for the child to end; returns its status as
  // finish does. Replies it wrote before it ended can still be read.
  int kill(int signal);
  // The child's process id (for prlimit and the like), -1 once it was waited for.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
  int nextID_ = 1;
};

// Reads a workspace database file directly, as another process would. The
// identifiers of the rows of `table` that belong to `workspace`; empty when
// the file cannot be read.
std::vector<std::string> storedIDs(const std::string& dbPath, const std::string& table,
                                   const std::string& workspace = "local-agent");

// What PRAGMA integrity_check answers for the file, its rows joined by
// newlines: "ok" for a sound database, otherwise the problems or the error.
std::string integrityCheck(const std::string& dbPath);

}  // namespace sorrel::testing
