// Times durable SQLite commits: a database in WAL mode with synchronous=FULL,
// one small INSERT per transaction, as many transactions as asked. This is
// the durable-commit floor: no store that promises a write survives a crash
// can answer a write faster on this disk.
//
//   sqlite_commit DIR COUNT   prints {"samples_ms":[...],"sqlite":"3.x"}
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite_commit: %s: %s\n", sql, message ? message : "error");
    sqlite3_free(message);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sqlite_commit DIR COUNT\n");
    return 2;
  }
  std::string path = std::string(argv[1]) + "/floor.db";
  int count = std::atoi(argv[2]);
  // The first commits create the WAL file and grow it; they are not timed.
  const int kWarmUp = 10;

  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite_commit: open %s: %s\n", path.c_str(), sqlite3_errmsg(db));
    return 1;
  }
  if (!exec(db, "PRAGMA journal_mode=WAL") || !exec(db, "PRAGMA synchronous=FULL") ||
      !exec(db, "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, data TEXT NOT NULL)")) {
    return 1;
  }
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO items (data) VALUES (?1)", -1, &insert, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "sqlite_commit: prepare: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  const char* data =
      "{\"body\":\"a small object of about the size of one stored record row\",\"kind\":\"note\"}";

  std::vector<double> samples;
  for (int i = 0; i < kWarmUp + count; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!exec(db, "BEGIN")) return 1;
    sqlite3_bind_text(insert, 1, data, -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "sqlite_commit: insert: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_reset(insert);
    if (!exec(db, "COMMIT")) return 1;
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (i >= kWarmUp) samples.push_back(took.count());
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);

  std::printf("{\"samples_ms\":[");
  for (size_t i = 0; i < samples.size(); ++i) std::printf(i ? ",%.6f" : "%.6f", samples[i]);
  std::printf("],\"sqlite\":\"%s\"}\n", sqlite3_libversion());
  return 0;
}
