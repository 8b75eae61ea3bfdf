// Measures the two ways a process can notice another's commit to a workspace
// kept in PostgreSQL, on the real schema, and prints the figures:
//   - the query on the journal (journalEnd): one round trip per check;
//   - LISTEN/NOTIFY from the journal trigger: reading the socket, no round
//     trip, but the notification travels on its own after the commit.
// Also what a NOTIFY in the trigger costs a writer, and whether each way sees
// a commit that another connection saw acknowledged just before.
//
//   tests/pg/pg_server.sh run build/tests/sorrel_pg_change_check_bench [checks]
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/postgres.h"
#include "store/postgres_schema.h"

namespace sorrel {
namespace {

using Clock = std::chrono::steady_clock;

// A mean over the whole loop, not a median, so one slow call raises the figure.
double microsecondsPer(Clock::time_point start, int count) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

// Ends the program at the first failed statement, so no figure is printed for a loop that did only
// part of its work.
void check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.message().c_str());
    std::exit(1);
  }
}

// Reads what the server sent without waiting; the number of notifications.
int drainNotifications(PostgresConnection& db) {
  // PQconsumeInput takes in what has already reached the socket and doesn't block; PQnotifies then
  // hands out the queued notifications one at a time. Each belongs to the caller and is released
  // with PQfreemem.
  PQconsumeInput(db.handle());
  int count = 0;
  while (PGnotify* n = PQnotifies(db.handle())) {
    ++count;
    PQfreemem(n);
  }
  return count;
}

// One whole transaction: begin, lock, write, commit. The first use of a number n inserts its row
// and later uses update that row, so repeated loops don't make the records table grow.
Status commitOneRow(PostgresConnection& db, const std::string& workspace, int n) {
  Status s = db.begin();
  if (s.ok()) s = lockWorkspace(db, workspace);
  if (s.ok()) {
    s = db.query(
              "INSERT INTO records (id, workspace, kind, status, title, body, scope, risk, "
              "created_at, updated_at, data) VALUES ($1, $2, 'k', 'active', 't', '', 's', "
              "'low', 'c', 'u', '{}') ON CONFLICT (workspace, id) DO UPDATE SET data = '{}'",
              {"row-" + std::to_string(n), workspace})
            .status();
  }
  if (s.ok()) return db.commit();
  (void)db.rollback();
  // The result of the rollback is dropped so that the caller sees the error that caused it.
  return s;
}

int run(const char* url, int checks) {
  auto writerOpened = PostgresConnection::open(url);
  auto readerOpened = PostgresConnection::open(url);
  // Both results are tested before either is dereferenced below. They live until run returns,
  // which keeps the two connection references valid.
  if (!writerOpened.ok() || !readerOpened.ok()) {
    std::fprintf(stderr, "connect: %s\n",
                 (writerOpened.ok() ? readerOpened.message() : writerOpened.message()).c_str());
    return 1;
  }
  PostgresConnection& writer = **writerOpened;
  PostgresConnection& reader = **readerOpened;
  check(ensurePostgresSchema(writer), "schema");
  // A journal of some size, over ten workspaces.
  check(writer.exec("INSERT INTO records (id, workspace, kind, status, title, body, scope, risk, "
                    "created_at, updated_at, data) SELECT 'bulk-' || g, 'w' || (g % 10), 'k', "
                    "'active', 't', '', 's', 'low', 'c', 'u', '{}' "
                    "FROM generate_series(1, 200000) g; ANALYZE journal"),
        "fill");
  // g % 10 spreads the rows over w0 to w9, 20000 each, so w3, the workspace checked below, holds a
  // tenth of them.
  std::printf("journal of 200000 entries over 10 workspaces; %d checks each\n", checks);

  // Created after the fill, so the 200000 bulk rows raise no notifications. The payload is the
  // workspace's name. The value an AFTER row trigger returns is ignored, hence NULL.
  check(writer.exec("CREATE FUNCTION bench_notify() RETURNS trigger LANGUAGE plpgsql AS $$ "
                    "BEGIN PERFORM pg_notify('sorrel_journal', NEW.workspace); RETURN NULL; END "
                    "$$; CREATE TRIGGER bench_notify AFTER INSERT ON journal FOR EACH ROW "
                    "EXECUTE FUNCTION bench_notify()"),
        "notify trigger");
  check(reader.exec("LISTEN sorrel_journal"), "listen");

  for (int round = 1; round <= 2; ++round) {
    auto start = Clock::now();
    int64_t sum = 0;
    for (int i = 0; i < checks; ++i) {
      auto end = journalEnd(reader, "w3");
      check(end.status(), "journalEnd");
      sum += *end;
    }
    double query = microsecondsPer(start, checks);
    // Nothing is committed between the LISTEN and the end of these rounds, so this times the usual
    // case of a check that finds no news.
    start = Clock::now();
    int got = 0;
    for (int i = 0; i < checks; ++i) got += drainNotifications(reader);
    double notify = microsecondsPer(start, checks);
    std::printf("round %d: change check by query %.1f us, by notification %.2f us\n", round, query,
                notify);
    (void)sum;
    (void)got;
  }

  const int commits = 2000;
  for (bool notify : {true, false}) {
    // Only the notify trigger is switched; the journal's own trigger works in both passes, so the
    // difference between the two figures is the cost of NOTIFY.
    check(writer.exec(std::string("ALTER TABLE journal ") + (notify ? "ENABLE" : "DISABLE") +
                      " TRIGGER bench_notify"),
          "toggle");
    auto start = Clock::now();
    for (int i = 0; i < commits; ++i) check(commitOneRow(writer, "w3", i), "commit");
    std::printf("a writer's commit of one row %s NOTIFY: %.1f us\n", notify ? "with" : "without",
                microsecondsPer(start, commits));
  }
  // The last pass left the trigger disabled, and the race below needs its notifications.
  check(writer.exec("ALTER TABLE journal ENABLE TRIGGER bench_notify"), "toggle");

  // Right after the writer's COMMIT returned: does each way see it?
  drainNotifications(reader);
  // The starting point for the comparison, read after the notifications of the earlier commits
  // were drained.
  auto seen = journalEnd(reader, "w3");
  check(seen.status(), "journalEnd");
  int notYetNotified = 0, queryMissed = 0;
  const int races = 2000;
  for (int i = 0; i < races; ++i) {
    check(commitOneRow(writer, "w3", i), "commit");
    // This look must come before the query: a round trip on the same connection would give a late
    // notification time to arrive, and it would be counted as prompt.
    if (drainNotifications(reader) == 0) ++notYetNotified;
    auto now = journalEnd(reader, "w3");
    check(now.status(), "journalEnd");
    // Every commit should move the journal's end for w3, so an unchanged value means that the
    // query didn't see the commit just made.
    if (*now == *seen) ++queryMissed;
    seen = now;
    // Clears a notification that came in during the query; left queued, it would be taken for the
    // next commit's.
    drainNotifications(reader);
  }
  std::printf(
      "just after another connection's commit returned: the notification had not "
      "arrived %d of %d times; the query missed it %d of %d times\n",
      notYetNotified, races, queryMissed, races);

  // What the journal triggers cost a save: 1000 rows in one transaction.
  for (bool journaled : {true, false}) {
    // bench_notify is off in both passes, so only the trigger that fills the journal makes the
    // difference.
    check(writer.exec(std::string("ALTER TABLE records ") + (journaled ? "ENABLE" : "DISABLE") +
                      " TRIGGER journal_records; ALTER TABLE journal DISABLE TRIGGER bench_notify"),
          "toggle");
    auto start = Clock::now();
    // Each save writes the same ids, save-0 to save-999, so after the first one the rows are
    // updated, not inserted. The figure is the time of all 20 transactions, commits included,
    // divided by 20.
    const int saves = 20;
    for (int save = 0; save < saves; ++save) {
      check(writer.begin(), "begin");
      check(lockWorkspace(writer, "w5"), "lock");
      for (int i = 0; i < 1000; ++i) {
        check(writer
                  .query("INSERT INTO records (id, workspace, kind, status, title, body, scope, "
                         "risk, created_at, updated_at, data) VALUES ($1, 'w5', 'k', 'active', "
                         "'t', '', 's', 'low', 'c', 'u', '{}') ON CONFLICT (workspace, id) DO "
                         "UPDATE SET data = excluded.data",
                         {"save-" + std::to_string(i)})
                  .status(),
              "insert");
      }
      check(writer.commit(), "commit");
    }
    std::printf("a save of 1000 rows %s journal triggers: %.0f us\n",
                journaled ? "with" : "without", microsecondsPer(start, saves));
  }
  // The last pass left journal_records disabled, so it is enabled again first. The trigger goes
  // before the function it depends on, and the journal is emptied after the records, so that
  // entries made by that delete go too.
  check(writer.exec("ALTER TABLE records ENABLE TRIGGER journal_records; DROP TRIGGER "
                    "bench_notify ON journal; DROP FUNCTION bench_notify(); "
                    "DELETE FROM records; DELETE FROM journal"),
        "clean up");
  return 0;
}

}  // namespace
}  // namespace sorrel

int main(int argc, char** argv) {
  const char* url = std::getenv("SORREL_TEST_DATABASE_URL");
  // An empty value counts as unset. Exit code 2 tells a missing setup from a failed connection or
  // statement, which gives 1.
  if (url == nullptr || *url == 0) {
    std::fprintf(stderr,
                 "SORREL_TEST_DATABASE_URL is unset: run under tests/pg/pg_server.sh run\n");
    return 2;
  }
  // The argument sets only the number of checks in the two timing rounds; the commit, race and
  // save loops have fixed counts.
  return sorrel::run(url, argc > 1 ? std::atoi(argv[1]) : 20000);
}
