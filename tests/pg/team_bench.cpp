// What a workspace in PostgreSQL costs next to the SQLite file, through the
// real binary over its pipes; prints figures and ratios, asserts nothing:
//   - at 10,000 records: write (submit_record) against a floor of one libpq
//     INSERT and COMMIT on the same server (alone, and with a ping through
//     the server added, as the SQLite bench adds its pipe floor), lookup
//     (get_record) and search (retrieve_records) on both engines;
//   - start to the first reply at 10,000 and 100,000 records, both engines;
//   - two processes writing in turns on one PostgreSQL workspace against one
//     process writing alone on a workspace of the same size.
// The engines take turns round by round, so a busy machine slows both alike.
//
//   tests/pg/pg_server.sh run build/tests/sorrel_pg_team_bench [calls per measure]
// `./dev.sh bench` runs it on a server that syncs its commits to disk, as a
// server people run does (SORREL_TEST_PG_DURABLE=1); the test server does not.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "format/value.h"
#include "store/postgres.h"
#include "store/workspace.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"

namespace sorrel {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Server;
using testing::TempDir;

void check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.message().c_str());
    std::exit(1);
  }
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Records of about the bench's usual shape; one in 200 holds "cache invalidation".
std::vector<Object> records(int count) {
  const char* words[] = {"upload", "parser", "retry",  "index",  "deploy", "schema",
                         "token",  "window", "budget", "worker", "queue",  "report"};
  std::vector<Object> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    std::string title = std::string(words[i % 12]) + " " + words[(i / 12) % 12] + " " +
                        words[(i / 144) % 12] + " " + std::to_string(i);
    std::string body = i % 200 == 0 ? "The cache invalidation broke the " + title + "."
                                    : "Notes on the " + title + " and what followed.";
    char created[40];
    std::snprintf(created, sizeof created, "2025-01-01T%02d:%02d:%02dZ", i / 3600 % 24, i / 60 % 60,
                  i % 60);
    out.push_back({{"id", "r" + std::to_string(i)},
                   {"kind", "note"},
                   {"status", "active"},
                   {"title", title},
                   {"body", body},
                   {"tags", Value::array({words[i % 5]})},
                   {"created_at", created},
                   {"updated_at", created}});
  }
  return out;
}

// A workspace of `count` records, stored through the store itself in one save.
void seed(const std::string& root, const std::string& database, int count) {
  Workspace app(root, kDefaultWorkspace);
  app.databaseURL = database;
  check(app.open(), "open for seeding");
  check(app.beginCall(true), "seed");
  check(app.state.records.assign(records(count)), "seed");
  check(app.save(), "seed");
  app.endCall();
}

// A database of its own on the server, dropped at the end.
class Database {
 public:
  Database(const std::string& server, const std::string& name) : name_(name) {
    auto owner = PostgresConnection::open(server);
    check(owner.status(), "connect");
    owner_ = std::move(*owner);
    check(owner_->exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"), "drop");
    check(owner_->exec("CREATE DATABASE " + name), "create");
    auto url = withSettings(server, {{"dbname", name}});
    check(url.status(), "url");
    url_ = *url;
  }
  ~Database() { (void)owner_->exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
  const std::string& url() const { return url_; }

 private:
  std::string name_, url_;
  std::unique_ptr<PostgresConnection> owner_;
};

// One engine's workspace of one size: where it is, and how to start on it.
struct Place {
  std::string name;
  TempDir root;
  std::string database;  // empty: the SQLite file under the root
  std::vector<std::string> args() const {
    std::vector<std::string> out = {"mcp", "-root", root.path()};
    if (!database.empty()) out.insert(out.end(), {"-database", database});
    return out;
  }
};

// Times `call` on each server in turn, `calls` times each, in rounds of ten.
std::vector<double> timeRounds(std::vector<Server*> servers, int calls,
                               const std::function<std::string(Server&, int)>& call) {
  std::vector<std::vector<double>> times(servers.size());
  for (int done = 0; done < calls; done += 10) {
    for (size_t s = 0; s < servers.size(); ++s) {
      for (int i = done; i < done + 10 && i < calls; ++i) {
        auto start = Clock::now();
        std::string reply = call(*servers[s], i);
        times[s].push_back(millisecondsSince(start));
        if (reply.find("\"result\"") == std::string::npos) {
          std::fprintf(stderr, "call failed: %s\n", reply.c_str());
          std::exit(1);
        }
      }
    }
  }
  std::vector<double> medians;
  for (auto& t : times) medians.push_back(median(t));
  return medians;
}

std::string writeArgs(const std::string& who, int i) {
  return R"({"id":")" + who + "_" + std::to_string(i) +
         R"(","kind":"note","title":"bench write","body":"written by the bench","tags":["b"]})";
}

// One libpq transaction of one small INSERT, as a commit's floor.
double insertCommitFloor(const std::string& url, int count, int first = 0) {
  auto db = PostgresConnection::open(url);
  check(db.status(), "floor connect");
  check((*db)->exec("CREATE TABLE IF NOT EXISTS floor (id bigint PRIMARY KEY, data text)"),
        "floor table");
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    check((*db)->begin(), "floor begin");
    check((*db)->query("INSERT INTO floor VALUES ($1, $2)", {std::to_string(first + i), "x"})
              .status(),
          "floor insert");
    check((*db)->commit(), "floor commit");
    times.push_back(millisecondsSince(start));
  }
  return median(times);
}

int run(int calls) {
  const char* server = std::getenv("SORREL_TEST_DATABASE_URL");
  if (server == nullptr || *server == 0) {
    std::fprintf(stderr,
                 "SORREL_TEST_DATABASE_URL is unset: run under tests/pg/pg_server.sh run\n");
    return 2;
  }
  Database small(server, "sorrel_bench_10k"), large(server, "sorrel_bench_100k"),
      alone(server, "sorrel_bench_alone");
  std::map<std::string, std::unique_ptr<Place>> places;
  auto place = [&](const std::string& name, const std::string& database, int count) {
    auto p = std::make_unique<Place>();
    p->name = name;
    p->database = database;
    auto start = Clock::now();
    seed(p->root.path(), database, count);
    std::printf("seeded %-16s %7d records in %6.0f ms\n", name.c_str(), count,
                millisecondsSince(start));
    places[name] = std::move(p);
  };
  place("sqlite 10k", "", 10'000);
  place("postgres 10k", small.url(), 10'000);
  place("sqlite 100k", "", 100'000);
  place("postgres 100k", large.url(), 100'000);
  place("postgres alone", alone.url(), 10'000);
  place("sqlite empty", "", 0);
  std::fflush(stdout);

  // Start to the first reply, the places taking turns.
  std::vector<std::string> startOrder = {"sqlite empty", "sqlite 10k", "postgres 10k",
                                         "sqlite 100k", "postgres 100k"};
  std::map<std::string, std::vector<double>> starts;
  for (int round = 0; round < 5; ++round) {
    for (const std::string& name : startOrder) {
      auto start = Clock::now();
      Server s(places[name]->args());
      std::string reply = s.request(R"({"jsonrpc":"2.0","id":0,"method":"ping"})");
      starts[name].push_back(millisecondsSince(start));
      if (reply.empty()) {
        std::fprintf(stderr, "%s did not start\n", name.c_str());
        return 1;
      }
      s.finish();
    }
  }
  std::printf("\nstart to first reply (median of 5)\n");
  for (const std::string& name : startOrder) {
    std::printf("  %-16s %8.1f ms\n", name.c_str(), median(starts[name]));
  }
  std::printf("  postgres/sqlite at 10k  %.2f x, at 100k %.2f x\n",
              median(starts["postgres 10k"]) / median(starts["sqlite 10k"]),
              median(starts["postgres 100k"]) / median(starts["sqlite 100k"]));

  // Operations at 10,000.
  Server sqlite(places["sqlite 10k"]->args()), postgres(places["postgres 10k"]->args());
  std::vector<Server*> both = {&sqlite, &postgres};
  auto lookup = timeRounds(both, calls, [](Server& s, int i) {
    return s.call("get_record", R"({"id":"r)" + std::to_string(i * 37 % 10'000) + R"("})");
  });
  auto search = timeRounds(both, calls, [](Server& s, int) {
    return s.call("retrieve_records", R"({"query":"cache invalidation"})");
  });
  // The floors are measured before and after the writes, so that a change
  // of the machine's load meets both alike.
  std::vector<double> floors = {insertCommitFloor(small.url(), calls / 2)};
  auto write = timeRounds(
      both, calls, [](Server& s, int i) { return s.call("submit_record", writeArgs("w", i)); });
  floors.push_back(insertCommitFloor(small.url(), calls / 2, calls));
  double floor = (floors[0] + floors[1]) / 2;
  // What a call costs through the server's pipes with no store work: the
  // write's share that is not the database's.
  auto ping = timeRounds({&postgres}, calls, [](Server& s, int i) {
    return s.request(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                     R"(,"method":"ping"})");
  });
  std::printf("\nat 10,000 records (median of %d calls, ms)\n", calls);
  std::printf("  %-8s %10s %10s %10s\n", "", "sqlite", "postgres", "ratio");
  std::printf("  %-8s %10.3f %10.3f %9.2fx\n", "lookup", lookup[0], lookup[1],
              lookup[1] / lookup[0]);
  std::printf("  %-8s %10.3f %10.3f %9.2fx\n", "search", search[0], search[1],
              search[1] / search[0]);
  std::printf("  %-8s %10.3f %10.3f %9.2fx\n", "write", write[0], write[1], write[1] / write[0]);
  std::printf(
      "  libpq BEGIN, INSERT, COMMIT floor: %.3f ms; a ping through the server: %.3f ms\n"
      "  postgres write / floor: %.2f x; / (ping + floor): %.2f x (target at most 2 x)\n",
      floor, ping[0], write[1] / floor, write[1] / (ping[0] + floor));
  sqlite.finish();
  postgres.finish();

  // Two processes writing in turns on one workspace, against one alone.
  Server a(places["postgres 10k"]->args()), b(places["postgres 10k"]->args()),
      lone(places["postgres alone"]->args());
  std::vector<double> turns, single;
  for (int i = 0; i < calls; i += 10) {
    for (int k = i; k < i + 10 && k < calls; ++k) {
      Server& writer = k % 2 == 0 ? a : b;
      auto start = Clock::now();
      std::string reply = writer.call("submit_record", writeArgs(k % 2 == 0 ? "a" : "b", k));
      turns.push_back(millisecondsSince(start));
      if (reply.find("\"result\"") == std::string::npos) return 1;
    }
    for (int k = i; k < i + 10 && k < calls; ++k) {
      auto start = Clock::now();
      std::string reply = lone.call("submit_record", writeArgs("s", k));
      single.push_back(millisecondsSince(start));
      if (reply.find("\"result\"") == std::string::npos) return 1;
    }
  }
  std::printf("\ntwo processes on one PostgreSQL workspace (10,000 records)\n");
  std::printf("  write in turns %.3f ms, alone %.3f ms: %.2f x (target at most 1.5 x)\n",
              median(turns), median(single), median(turns) / median(single));
  a.finish();
  b.finish();
  lone.finish();
  return 0;
}

}  // namespace
}  // namespace sorrel

int main(int argc, char** argv) { return sorrel::run(argc > 1 ? std::atoi(argv[1]) : 200); }
