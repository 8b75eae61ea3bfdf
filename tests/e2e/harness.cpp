/*
 * Starts the binary named by SORREL_BINARY with its standard streams on pipes, and reads workspace
 * databases directly through SQLite. runSorrel feeds a command, drains its output and waits for it
 * in one call. Server keeps a child alive and trades lines with it: replies gather in pending_ and
 * are handed out one line at a time. Its pid_ is set to -1 once the child has been waited for, and
 * the other methods rely on that to avoid signalling or waiting twice.
 */
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace sorrel::testing {

namespace {

// Inherited entries whose name is in `extra` are dropped first, so an override never appears next
// to the old value. An empty override is then simply not added, which unsets the name.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (extra.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : extra) {
    if (!value.empty()) env.push_back(name + "=" + value);
  }
  return env;
}

// On success the caller owns the three returned descriptors: the write end of the child's input
// and the read ends of its two outputs.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            int& in, int& out, int& err) {
  int inPipe[2], outPipe[2], errPipe[2];
  // With O_CLOEXEC a child started later does not inherit these ends. If it did, it would hold
  // another child's input open and that child would never see end of file. The copies dup2 makes
  // on 0, 1 and 2 do not carry the flag.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> argv = {SORREL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  // The pointers refer into the strings of `argv`, so that vector must not change until
  // posix_spawn returns. The list ends with a null pointer, as does the environment.
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> envStrings = childEnvironment(env);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, SORREL_BINARY, &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up the child's ends: while it held a write end, reading the output would
  // never reach end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  in = inPipe[1];
  out = outPipe[0];
  err = errPipe[0];
  return pid;
}

// Waits again when a signal interrupts the call. A child ended by a signal is reported the way
// shells do it: SIGKILL (9) gives 137.
int waitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// Carries on after partial writes. A failed write ends it without a report; the caller notices
// when no reply comes.
void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

Finished runSorrel(const std::vector<std::string>& args, const std::string& input,
                   const std::map<std::string, std::string>& env) {
  int in, out, err;
  pid_t pid = spawn(args, env, in, out, err);
  // Applies to the whole process. Writing to a child that has closed its input then fails with an
  // error instead of ending the test run.
  signal(SIGPIPE, SIG_IGN);
  // Feed input and drain both outputs together so no pipe fills up.
  Finished done{0, "", ""};
  size_t written = 0;
  // With nothing to send, closing at once gives the child end of file.
  if (input.empty()) {
    close(in);
    in = -1;
  }
  // Runs until both outputs are at end of file, whether or not all input was taken, since a
  // command may end without reading it.
  while (out >= 0 || err >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out >= 0) fds[n++] = {out, POLLIN, 0};
    if (err >= 0) fds[n++] = {err, POLLIN, 0};
    if (in >= 0) fds[n++] = {in, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
    for (int i = 0; i < n; ++i) {
      // Hang-ups and errors are reported even though they were not asked for, so a closed pipe
      // also gets past this test.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in) {
        ssize_t w = write(in, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Closing after the last byte tells the child that its input is complete; on a write error
        // there is no point in going on.
        if (w < 0 || written == input.size()) {
          close(in);
          in = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& target = fds[i].fd == out ? done.out : done.err;
      if (r > 0) {
        target.append(buf, static_cast<size_t>(r));
      } else {
        // End of file or an error: the -1 takes this descriptor out of the next poll.
        close(fds[i].fd);
        (fds[i].fd == out ? out : err) = -1;
      }
    }
  }
  if (in >= 0) close(in);
  // Waiting comes after draining, because a child blocked on a full pipe would never end.
  done.status = waitStatus(pid);
  return done;
}

Server::Server(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env) {
  int err;
  pid_ = spawn(args, env, in_, out_, err);
  // Nobody reads the child's error output here, and an unread pipe could fill up and block it.
  close(err);
  signal(SIGPIPE, SIG_IGN);
}

// Only a child that finish or kill has not already waited for is killed; its process id could
// otherwise belong to another process by now.
Server::~Server() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitStatus(pid_);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

void Server::send(const std::string& text) { writeAll(in_, text); }

// One read may bring several lines or part of one. After "a\nb" this returns "a" and keeps "b" for
// the next call. At end of file it returns an empty string, just as for an empty line.
std::string Server::readLine() {
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    char buf[65536];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Assumes one reply line for each request; a reply still unread from an earlier send would be
// returned first.
std::string Server::request(const std::string& line) {
  send(line + "\n");
  return readLine();
}

// The arguments are pasted in unchanged, so they must be valid JSON on a single line.
std::string Server::call(const std::string& tool, const std::string& argumentsJSON) {
  return request(R"({"jsonrpc":"2.0","id":)" + std::to_string(nextID_++) +
                 R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
                 argumentsJSON + "}}");
}

// Leaves both pipes open, and returns -1 when the child was already waited for.
int Server::kill(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = waitStatus(pid_);
  pid_ = -1;
  return status;
}

int Server::finish() {
  // Closing comes first: a child that reads to end of file would otherwise never end, and the wait
  // would hang.
  if (in_ >= 0) close(in_);
  in_ = -1;
  if (pid_ <= 0) return -1;
  int status = waitStatus(pid_);
  pid_ = -1;
  return status;
}

namespace {

// Runs `sql` on the file (never created here) and gives the first column of
// every row, or the error text as the only row.
std::vector<std::string> queryColumn(const std::string& dbPath, const std::string& sql,
                                     const std::string& parameter, bool& failed) {
  std::vector<std::string> rows;
  // Stays true on every early return and is cleared only when the query ran to its end.
  failed = true;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed.
    rows.push_back(db != nullptr ? sqlite3_errmsg(db) : "cannot open");
    sqlite3_close(db);
    return rows;
  }
  // Waits up to five seconds for a lock, since a running server may be using the file.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    rows.push_back(sqlite3_errmsg(db));
    sqlite3_close(db);
    return rows;
  }
  if (!parameter.empty()) sqlite3_bind_text(stmt, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    rows.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }
  if (rc == SQLITE_DONE) {
    failed = false;
  } else {
    // Rows read before the error are replaced, so the message stands alone.
    rows.assign(1, sqlite3_errmsg(db));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

}  // namespace

std::vector<std::string> storedIDs(const std::string& dbPath, const std::string& table,
                                   const std::string& workspace) {
  bool failed;
  auto rows =
      queryColumn(dbPath, "SELECT id FROM " + table + " WHERE workspace = ?1 ORDER BY rowid",
                  workspace, failed);
  // Otherwise the error text would pass for an identifier.
  if (failed) rows.clear();
  return rows;
}

std::string integrityCheck(const std::string& dbPath) {
  bool failed;
  std::string joined;
  // `failed` is ignored on purpose: the error text is the answer then.
  for (const std::string& row : queryColumn(dbPath, "PRAGMA integrity_check", "", failed)) {
    if (!joined.empty()) joined += "\n";
    joined += row;
  }
  return joined;
}

}  // namespace sorrel::testing
