// Times durable SQLite commits: a database in WAL mode with synchronous=FULL,
// one small INSERT per transaction. This is the durable-commit floor: no store
// that promises a written object survives a crash can answer a write faster
// on this disk.
//
//   sqlite_commit DIR COUNT   commits COUNT times, prints {"samples_ms":[...]}
//   sqlite_commit DIR         for each line read, commits once and answers
//                             {"id":N,"result":{"commit_ms":T}} with the
//                             number after "id": in the line, so a driver can
//                             interleave these commits with other calls
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* kData =
    "{\"body\":\"a small object of about the size of one stored record row\",\"kind\":\"note\"}";

bool exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite_commit: %s: %s\n", sql, message ? message : "error");
    sqlite3_free(message);
    return false;
  }
  return true;
}

// One transaction holding one INSERT; the time it took in milliseconds, or a
// negative number when it failed.
double commitOnce(sqlite3* db, sqlite3_stmt* insert) {
  auto start = std::chrono::steady_clock::now();
  if (!exec(db, "BEGIN")) return -1;
  sqlite3_bind_text(insert, 1, kData, -1, SQLITE_STATIC);
  int rc = sqlite3_step(insert);
  sqlite3_reset(insert);
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite_commit: insert: %s\n", sqlite3_errmsg(db));
    return -1;
  }
  if (!exec(db, "COMMIT")) return -1;
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// The digits after "id": in a request line; "null" when there are none.
std::string requestID(const char* line) {
  const char* at = std::strstr(line, "\"id\":");
  if (at == nullptr) return "null";
  at += 5;
  while (*at == ' ') ++at;
  size_t n = std::strspn(at, "0123456789");
  return n == 0 ? "null" : std::string(at, n);
}

int serveLines(sqlite3* db, sqlite3_stmt* insert) {
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, stdin) > 0) {
    double ms = commitOnce(db, insert);
    if (ms < 0) return 1;
    std::printf("{\"id\":%s,\"result\":{\"commit_ms\":%.6f}}\n", requestID(line).c_str(), ms);
    if (std::fflush(stdout) != 0) return 1;
  }
  std::free(line);
  return 0;
}

int runCount(sqlite3* db, sqlite3_stmt* insert, int count) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    double ms = commitOnce(db, insert);
    if (ms < 0) return 1;
    samples.push_back(ms);
  }
  std::printf("{\"samples_ms\":[");
  for (size_t i = 0; i < samples.size(); ++i) std::printf(i ? ",%.6f" : "%.6f", samples[i]);
  std::printf("],\"sqlite\":\"%s\"}\n", sqlite3_libversion());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: sqlite_commit DIR [COUNT]\n");
    return 2;
  }
  std::string path = std::string(argv[1]) + "/floor.db";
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
  // The first commits create the WAL file and grow it; they are not timed.
  for (int i = 0; i < 10; ++i) {
    if (commitOnce(db, insert) < 0) return 1;
  }
  int status = argc == 3 ? runCount(db, insert, std::atoi(argv[2])) : serveLines(db, insert);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return status;
}
