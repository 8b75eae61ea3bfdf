// The workspace tables in a PostgreSQL database: the same tables and columns
// as the SQLite file (the workspace column tells workspaces apart), the
// journal kept by triggers, and the workspace write lock.
//
// Writers of one workspace serialise on one transaction-scoped advisory lock,
// which the journal's trigger also takes before it numbers an entry. So
// within a workspace the journal's numbers rise in commit order, whoever
// writes (this program, or a hand edit in psql): a reader that has seen entry
// n of a workspace never later meets a committed entry of it numbered below n.
// Numbers are not dense (a rolled-back transaction leaves a hole) and are
// shared by all workspaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "format/result.h"
#include "store/postgres.h"

namespace sorrel {

// Checks that the tables that exist have the layout this program reads and
// writes, then creates what is missing: tables, journal, functions and
// triggers. Concurrent callers take turns; when everything is in place
// nothing is written or locked, so a role that may only read and write rows
// can use a database set up by another.
Status ensurePostgresSchema(PostgresConnection& db);

// Inside an open transaction (a save holding the workspace lock): makes the
// journal, its functions or triggers again when they were dropped.
// `changed` tells whether anything was made, `made` whether a new journal
// was started. Tables of another layout are refused as ensurePostgresSchema
// refuses them.
Status repairPostgresJournal(PostgresConnection& db, bool* changed, bool* made);

// A number that moves whenever the journal table or one of its triggers is
// dropped, made anew, enabled or disabled: after such a change, writes may
// have left no journal entry.
Result<int64_t> journalSchemaStamp(PostgresConnection& db);
PostgresStatement journalSchemaStampStatement();

// Takes the workspace's write lock for the rest of the open transaction,
// waiting for another holder at most `wait` (as SQLite's busy timeout does;
// the lock timeout is set for the transaction, so any later lock wait in it
// is bounded the same way). Fails with "workspace is busy: ..." on timeout.
Status lockWorkspace(PostgresConnection& db, const std::string& workspace,
                     std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
// The statement lockWorkspace runs, for a pipeline, and what its failure
// means: "workspace is busy: ..." when the wait timed out.
PostgresStatement workspaceLockStatement(
    const std::string& workspace, std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
Status workspaceLockFailure(const PostgresConnection& db, const Status& failed);

// The number of the workspace's newest journal entry, 0 when it has none:
// the cheap check of whether anyone committed a change to the workspace
// since it was last read. Every commit acknowledged before the call is seen.
// A connection lost while idle is made again once, as the check reads only.
Result<int64_t> journalEnd(PostgresConnection& db, const std::string& workspace);
PostgresStatement journalEndStatement(const std::string& workspace);

}  // namespace sorrel
