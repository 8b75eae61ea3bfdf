// Each file operation of a tool call made to fail in turn, as SQLite's own
// tests do: the call either succeeds with its change stored or fails with
// nothing of it stored, the change another process committed meanwhile
// stays, and the next call saves what the failed one still holds.
#include <gtest/gtest.h>

#include "format/value.h"
#include "testing/fault_vfs.h"
#include "testing/temp_dir.h"
#include "tests/sim/fresh_copy.h"
#include "server/tool_registry.h"

namespace sorrel::sim {
namespace {

using sorrel::testing::Fault;
using sorrel::testing::FaultFiles;
using sorrel::testing::FaultKind;

Result<Value> call(App& app, const char* tool, Object args) { return callTool(app, tool, &args); }

std::string title(App& app, const std::string& id) {
  auto position = app.state.records.findID(id);
  return position ? argString(app.state.records.at(*position), "title") : "<none>";
}

TEST(FaultSweep, EachFailingFileOperationOfACallLeavesAWholeChangeOrNone) {
  testing::installFaultVfs();
  const FaultKind kinds[] = {FaultKind::kReadError, FaultKind::kWriteError, FaultKind::kShortWrite,
                             FaultKind::kDiskFull, FaultKind::kSyncError};
  int swept = 0;
  for (FaultKind kind : kinds) {
    for (int nth = 1; nth < 200; ++nth) {
      SCOPED_TRACE("fault kind " + std::to_string(static_cast<int>(kind)) + " at operation " +
                   std::to_string(nth));
      testing::TempDir dir;
      auto a = newApp(dir.path(), "", {});
      auto b = newApp(dir.path(), "", {});
      ASSERT_TRUE(a.ok() && b.ok());
      for (const char* id : {"r1", "r2"}) {
        ASSERT_TRUE(call(**a, "submit_record",
                         {{"record", {{"id", id}, {"title", "first"}, {"body", "B"}}}})
                        .ok());
      }
      ASSERT_TRUE(call(**b, "get_briefing", emptyObject()).ok());
      // b has a's correction to take in when its own call begins.
      ASSERT_TRUE(call(**a, "correct_record", {{"id", "r1"}, {"patch", {{"title", "from a"}}}}).ok());

      testing::armFault(Fault{kind, nth, false, FaultFiles::kAny});
      auto result = call(**b, "correct_record", {{"id", "r2"}, {"patch", {{"title", "from b"}}}});
      bool fired = testing::faultFired();
      testing::disarmFault();
      if (!fired) break;  // the call has fewer operations of this kind
      ++swept;

      std::string error;
      auto fresh = loadFreshCopy((*a)->dbPath(), dir / "fresh", "local-agent", &error);
      ASSERT_TRUE(fresh) << error;
      EXPECT_EQ(title(*fresh, "r1"), "from a");
      EXPECT_EQ(title(*fresh, "r2"), result.ok() ? "from b" : "first")
          << (result.ok() ? "" : result.message());

      // What b still holds of its failed call is saved by its next call.
      std::string held = title(**b, "r2");
      ASSERT_TRUE(call(**b, "submit_record",
                       {{"record", {{"id", "r3"}, {"title", "later"}, {"body", "B"}}}})
                      .ok());
      fresh = loadFreshCopy((*a)->dbPath(), dir / "fresh", "local-agent", &error);
      ASSERT_TRUE(fresh) << error;
      EXPECT_EQ(title(*fresh, "r1"), "from a");
      EXPECT_EQ(title(*fresh, "r2"), held);
      EXPECT_EQ(title(*fresh, "r3"), "later");
      ASSERT_TRUE(call(**a, "get_briefing", emptyObject()).ok());
      EXPECT_EQ(title(**a, "r2"), held);
    }
  }
  EXPECT_GT(swept, 10);
}

// The checkpoint that follows a commit, once the log has grown long, copies
// committed pages into the database file. When its sync fails, the commit
// stands: the call is done, and what it holds is not written again later
// over another process's acknowledged change.
TEST(FaultSweep, ACheckpointFailingAfterItsCommitLeavesTheCallDone) {
  testing::installFaultVfs();
  testing::TempDir dir;
  auto a = newApp(dir.path(), "", {});
  auto b = newApp(dir.path(), "", {});
  ASSERT_TRUE(a.ok() && b.ok());
  testing::armFault(Fault{FaultKind::kSyncError, 1, false, FaultFiles::kDatabase});
  std::string id;
  bool fired = false;
  for (int n = 0; n < 3000 && !fired; ++n) {
    id = "r" + std::to_string(n);
    auto result =
        call(**a, "submit_record", {{"record", {{"id", id}, {"title", "first"}, {"body", "B"}}}});
    fired = testing::faultFired();
    ASSERT_TRUE(result.ok()) << id << (fired ? " (its checkpoint failed): " : ": ")
                             << result.message();
  }
  testing::disarmFault();
  ASSERT_TRUE(fired) << "no checkpoint was made";

  ASSERT_TRUE(call(**b, "correct_record", {{"id", id}, {"patch", {{"title", "from b"}}}}).ok());
  ASSERT_TRUE(
      call(**a, "submit_record", {{"record", {{"id", "later"}, {"title", "later"}, {"body", "B"}}}})
          .ok());
  std::string error;
  auto fresh = loadFreshCopy((*a)->dbPath(), dir / "fresh", "local-agent", &error);
  ASSERT_TRUE(fresh) << error;
  EXPECT_EQ(title(*fresh, id), "from b");
  EXPECT_EQ(title(*fresh, "later"), "later");
}

}  // namespace
}  // namespace sorrel::sim
