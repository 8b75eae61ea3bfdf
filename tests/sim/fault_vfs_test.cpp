// The fault VFS fails what it is armed for, passes everything else, and a
// commit it fails leaves the database as before.
#include "testing/fault_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "testing/temp_dir.h"

namespace sorrel::testing {
namespace {

// Gives -1 when the query cannot be prepared or yields no row, so a broken read matches neither
// count the test expects.
int64_t count(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &stmt, nullptr);
  int64_t n = stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  return n;
}

TEST(FaultVfs, FailsWhatItIsArmedForAndPassesTheRest) {
  installFaultVfs();
  struct Case {
    const char* name;
    Fault fault;
    // Also the expected value of faultFired(): a fault that fires must fail the insert, and one
    // that does not must let it through.
    bool commitFails;
  };
  const Case cases[] = {
      {"write error", {FaultKind::kWriteError, 1, false, FaultFiles::kWriteAheadLog}, true},
      {"short write", {FaultKind::kShortWrite, 2, false, FaultFiles::kWriteAheadLog}, true},
      {"disk full", {FaultKind::kDiskFull, 1, true, FaultFiles::kAny}, true},
      {"sync error", {FaultKind::kSyncError, 1, false, FaultFiles::kWriteAheadLog}, true},
      {"a write to the database file only", {FaultKind::kWriteError, 1, false, FaultFiles::kDatabase},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "f.db").c_str(), &db), SQLITE_OK);
    // Runs before arming, so setup meets no fault. FULL makes each commit sync the log; with
    // NORMAL the insert would give the sync error nothing to fail. In WAL mode the commit writes
    // to the log and not to the database file, so the last case never fires.
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                           "CREATE TABLE t (x); INSERT INTO t VALUES (1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    armFault(c.fault);
    int rc = sqlite3_exec(db, "INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr);
    bool fired = faultFired();
    // The count and the insert below must run without the fault.
    disarmFault();
    EXPECT_EQ(rc != SQLITE_OK, c.commitFails) << sqlite3_errmsg(db);
    EXPECT_EQ(fired, c.commitFails);
    // Setup stored one row, so a failed insert leaves 1 and a successful one makes 2.
    EXPECT_EQ(count(db), c.commitFails ? 1 : 2);
    // Disarmed, the same write goes through.
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES (3)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
}

}  // namespace
}  // namespace sorrel::testing
