// Faults: when the disk refuses a write, the tool answers the error, the
// server keeps serving, nothing stored is lost, and once the fault is gone the
// next save writes what is still pending.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "format/json_text.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"

namespace sorrel::testing {
namespace {

const char kWorkspaceDB[] = "workspaces/local-agent/sorrel.db";

std::string submitArgs(const std::string& id) {
  return R"({"id":")" + id + R"(","title":"fault write )" + id + R"(","body":"body of )" + id +
         R"("})";
}

bool isResult(const std::string& reply) {
  auto parsed = parseJSON(reply);
  return parsed.ok() && parsed->is_object() && parsed->contains("result");
}

// The error message of a reply, or "" when the reply is not an error.
std::string errorMessage(const std::string& reply) {
  auto parsed = parseJSON(reply);
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("error")) return "";
  return (*parsed)["error"]["message"].get<std::string>();
}

std::set<std::string> storedSet(const std::string& db) {
  std::vector<std::string> ids = storedIDs(db, "records");
  return {ids.begin(), ids.end()};
}

// Sets the soft file-size limit of a running process; the hard limit stays.
void setFileSizeLimit(pid_t pid, rlim_t limit) {
  rlimit old{};
  ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, nullptr, &old), 0);
  rlimit wanted{limit, old.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &wanted, nullptr), 0);
}

// Runs `chattr` on the files; true when every call succeeded.
bool chattr(const std::string& flag, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    std::string command = "chattr " + flag + " '" + file + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return false;
  }
  return true;
}

// Files made immutable stay so only while this guard lives, so a failing
// test cannot leave a directory that nobody can remove.
class Immutable {
 public:
  explicit Immutable(std::vector<std::string> files) : files_(std::move(files)) {
    held_ = chattr("+i", files_);
    if (!held_) chattr("-i", files_);
  }
  ~Immutable() { release(); }
  bool held() const { return held_; }
  void release() {
    if (held_) chattr("-i", files_);
    held_ = false;
  }

 private:
  std::vector<std::string> files_;
  bool held_ = false;
};

// Whether this process may make files immutable on the file system of `dir`
// (root with CAP_LINUX_IMMUTABLE, not on tmpfs).
bool canMakeImmutable(const std::string& dir) {
  std::string probe = dir + "/immutable-probe";
  { std::ofstream(probe) << "x"; }
  bool able = chattr("+i", {probe});
  if (able) chattr("-i", {probe});
  std::filesystem::remove(probe);
  return able;
}

// The refused writes of one fault, from the start of the fault to its end.
struct FaultRun {
  std::vector<std::string> refused;  // ids whose submission answered an error
  std::vector<std::string> errors;   // the messages
};

// Drives one server through a fault: writes before it, writes and reads
// during it, and a write after `lift` has removed it. Then checks the file.
void checkFault(const std::string& root, const std::function<void(Server&)>& impose,
                const std::function<void(Server&)>& lift, const std::string& name) {
  const std::string db = root + "/" + kWorkspaceDB;
  Server server({"mcp", "-root", root});
  for (const char* id : {"before_1", "before_2"}) {
    ASSERT_TRUE(isResult(server.call("submit_record", submitArgs(id))));
  }

  impose(server);
  FaultRun run;
  for (int i = 0; i < 5; ++i) {
    std::string id = name + "_during_" + std::to_string(i);
    std::string reply = server.call("submit_record", submitArgs(id));
    std::string message = errorMessage(reply);
    ASSERT_FALSE(message.empty()) << "a write went through during the fault: " << reply;
    run.refused.push_back(id);
    run.errors.push_back(message);
    // The server keeps serving: reads and plain requests answer.
    EXPECT_EQ(server.request(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
              R"({"id":"p","jsonrpc":"2.0","result":{}})");
    EXPECT_TRUE(isResult(server.call("get_record", R"({"id":"before_1"})")));
    EXPECT_TRUE(isResult(server.call("retrieve_records", R"({"query":"fault write"})")));
  }
  std::printf("[ fault    ] %s: %zu writes refused, e.g. \"%s\"\n", name.c_str(),
              run.refused.size(), run.errors.front().c_str());
  for (const std::string& message : run.errors) {
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
  // Nothing of the refused writes reached the file, and nothing was lost.
  std::set<std::string> during = storedSet(db);
  EXPECT_EQ(during.count("before_1") + during.count("before_2"), 2u);
  for (const std::string& id : run.refused) EXPECT_EQ(during.count(id), 0u) << id;

  lift(server);
  std::string after = name + "_after";
  std::string reply = server.call("submit_record", submitArgs(after));
  ASSERT_TRUE(isResult(reply)) << reply;
  // The save after the fault wrote the pending records too.
  std::set<std::string> stored = storedSet(db);
  for (const std::string& id : run.refused) EXPECT_EQ(stored.count(id), 1u) << id;
  EXPECT_EQ(stored.count(after), 1u);
  EXPECT_EQ(server.kill(SIGKILL), 128 + SIGKILL) << "the server died during the fault";
  EXPECT_EQ(integrityCheck(db), "ok");

  // A new server reads everything back.
  Server again({"mcp", "-root", root});
  for (const std::string& id : {std::string("before_1"), run.refused.back(), after}) {
    EXPECT_TRUE(isResult(again.call("get_record", R"({"id":")" + id + R"("})"))) << id;
  }
  EXPECT_EQ(again.finish(), 0);
}

TEST(Faults, FileSizeLimitRefusesSavesUntilItIsRaised) {
  TempDir dir;
  // The server ignores SIGXFSZ itself: the default action would end it.
  checkFault(
      dir.path(), [](Server& s) { setFileSizeLimit(s.pid(), 0); },
      [](Server& s) { setFileSizeLimit(s.pid(), RLIM_INFINITY); }, "fsize");
}

TEST(Faults, ImmutableDatabaseFilesRefuseSavesUntilReleased) {
  TempDir dir;
  if (!canMakeImmutable(dir.path())) GTEST_SKIP() << "chattr +i is not available here";
  const std::string db = dir / kWorkspaceDB;
  std::unique_ptr<Immutable> lock;
  checkFault(
      dir.path(),
      [&](Server&) {
        // The file and its write-ahead log: a save commits into the log.
        lock = std::make_unique<Immutable>(std::vector<std::string>{db, db + "-wal"});
        ASSERT_TRUE(lock->held());
      },
      [&](Server&) { lock->release(); }, "immutable");
}

// Lowers this process's file-size limit while it lives, so that children
// started meanwhile inherit it; SIGXFSZ is ignored here meanwhile. Nothing may
// write to a file in between.
class InheritedFileSizeLimit {
 public:
  explicit InheritedFileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &old_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered{limit, old_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~InheritedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit old_{};
  sighandler_t previous_;
};

// A server that cannot write at all cannot open the workspace (its log and
// index files need writing even to read): it ends at start with the error
// and leaves the stored data as it was.
TEST(Faults, StartUpUnderAFileSizeLimitEndsWithTheErrorAndKeepsTheData) {
  TempDir dir;
  const std::string db = dir / kWorkspaceDB;
  {
    Server first({"mcp", "-root", dir.path()});
    ASSERT_TRUE(isResult(first.call("submit_record", submitArgs("stored"))));
    ASSERT_EQ(first.finish(), 0);
  }
  TempDir fresh;
  for (const std::string& root : {dir.path(), fresh.path()}) {
    Finished f{0, "", ""};
    {
      InheritedFileSizeLimit limit(0);
      f = runSorrel({"mcp", "-root", root}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                            "\n");
    }
    EXPECT_EQ(f.status, 1) << root;
    EXPECT_EQ(f.err, "sorrel: disk I/O error\n") << root;
    EXPECT_EQ(f.out, "");
  }
  EXPECT_EQ(integrityCheck(db), "ok");
  EXPECT_EQ(storedIDs(db, "records"), std::vector<std::string>{"stored"});
}

// Makes a file read-only for this process and its children: by its mode for
// an ordinary user, as immutable for root (root ignores the mode).
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(std::string file) : file_(std::move(file)) {
    if (geteuid() != 0) {
      held_ = chmod(file_.c_str(), 0444) == 0;
    } else {
      immutable_ = std::make_unique<Immutable>(std::vector<std::string>{file_});
      held_ = immutable_->held();
    }
  }
  ~ReadOnlyFile() { release(); }
  bool held() const { return held_; }
  void release() {
    if (immutable_) immutable_->release();
    if (held_ && !immutable_) {
      // The server made its log and index files with the mode of the
      // database file; they are part of what became writable again.
      for (const char* suffix : {"", "-wal", "-shm"}) chmod((file_ + suffix).c_str(), 0644);
    }
    held_ = false;
  }

 private:
  std::string file_;
  std::unique_ptr<Immutable> immutable_;
  bool held_ = false;
};

// A server started on a database file it may not write serves reads, refuses
// every write with the error, and loses nothing stored; a server started
// after the file is writable again writes.
TEST(Faults, ReadOnlyDatabaseFileAtStartRefusesWritesAndKeepsServing) {
  TempDir dir;
  const std::string db = dir / kWorkspaceDB;
  {
    Server first({"mcp", "-root", dir.path()});
    ASSERT_TRUE(isResult(first.call("submit_record", submitArgs("stored"))));
    ASSERT_EQ(first.finish(), 0);
  }
  ReadOnlyFile readOnly(db);
  if (!readOnly.held()) GTEST_SKIP() << "the file cannot be made read-only here";
  {
    Server server({"mcp", "-root", dir.path()});
    for (const char* id : {"refused_1", "refused_2"}) {
      std::string reply = server.call("submit_record", submitArgs(id));
      EXPECT_EQ(errorMessage(reply), "attempt to write a readonly database") << reply;
      EXPECT_TRUE(isResult(server.call("get_record", R"({"id":"stored"})")));
    }
    EXPECT_EQ(server.finish(), 0);
  }
  readOnly.release();
  EXPECT_EQ(integrityCheck(db), "ok");
  EXPECT_EQ(storedIDs(db, "records"), std::vector<std::string>{"stored"});

  Server after({"mcp", "-root", dir.path()});
  EXPECT_TRUE(isResult(after.call("submit_record", submitArgs("after"))));
  EXPECT_EQ(after.finish(), 0);
  EXPECT_EQ(storedIDs(db, "records"), (std::vector<std::string>{"stored", "after"}));
}

// The database connection of a server that started on a read-only file stays
// read-only after the file becomes writable, so its pending changes are never
// written and end with the process. Enable once a save reopens such a
// connection.
TEST(Faults, ReadOnlyAtStartWritesOnceTheFileIsWritable) {
  TempDir dir;
  const std::string db = dir / kWorkspaceDB;
  {
    Server first({"mcp", "-root", dir.path()});
    ASSERT_TRUE(isResult(first.call("submit_record", submitArgs("stored"))));
    ASSERT_EQ(first.finish(), 0);
  }
  ReadOnlyFile readOnly(db);
  if (!readOnly.held()) GTEST_SKIP() << "the file cannot be made read-only here";
  Server server({"mcp", "-root", dir.path()});
  EXPECT_FALSE(errorMessage(server.call("submit_record", submitArgs("pending"))).empty());
  readOnly.release();
  EXPECT_TRUE(isResult(server.call("submit_record", submitArgs("after"))));
  EXPECT_EQ(server.finish(), 0);
  EXPECT_EQ(storedIDs(db, "records"), (std::vector<std::string>{"stored", "pending", "after"}));
}

}  // namespace
}  // namespace sorrel::testing
