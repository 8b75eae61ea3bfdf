// Crash safety: a server killed with SIGKILL at random moments during a stream
// of writes loses no write it has acknowledged, and the database file stays
// sound. SORREL_CRASH_KILLS sets the number of kills (50 by default; the soak
// script asks for many more) and SORREL_CRASH_SEED repeats a run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "format/json_text.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"

namespace sorrel::testing {
namespace {

int64_t environmentNumber(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoll(text, nullptr, 10) : fallback;
}

std::string submitLine(int requestID, const std::string& recordID) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(requestID) +
         R"(,"method":"tools/call","params":{"name":"submit_record","arguments":{"id":")" +
         recordID + R"(","title":"crash write )" + recordID +
         R"(","body":"written while the server may be killed","tags":["crash"]}}})";
}

// The request ids of the replies that report success, read until the killed
// server's output ends.
std::set<int> acknowledged(Server& server) {
  std::set<int> ids;
  for (std::string line = server.readLine(); !line.empty(); line = server.readLine()) {
    auto reply = parseJSON(line);
    if (!reply.ok() || !reply->is_object() || !reply->contains("result")) continue;
    ids.insert(static_cast<int>((*reply)["id"].get<double>()));
  }
  return ids;
}

TEST(CrashSafety, AcknowledgedWritesSurviveSIGKILLAtRandomMoments) {
  const int64_t kills = environmentNumber("SORREL_CRASH_KILLS", 50);
  const uint64_t seed = static_cast<uint64_t>(
      environmentNumber("SORREL_CRASH_SEED", static_cast<int64_t>(std::random_device()())));
  SCOPED_TRACE("SORREL_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  TempDir dir;
  const std::string db = dir / "workspaces/local-agent/sorrel.db";

  // How long one acknowledged write takes here, so that the kills fall
  // anywhere in a batch: before, inside or after a save.
  int64_t perWrite = 0;
  {
    Server warmUp({"mcp", "-root", dir.path()});
    ASSERT_FALSE(warmUp.request(R"({"jsonrpc":"2.0","id":0,"method":"ping"})").empty());
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      std::string reply = warmUp.request(submitLine(i, "warm_" + std::to_string(i)));
      ASSERT_NE(reply.find("\"result\""), std::string::npos) << reply;
    }
    perWrite = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count() /
               10;
    ASSERT_EQ(warmUp.finish(), 0);
  }

  std::set<std::string> acked;
  for (int i = 0; i < 10; ++i) acked.insert("warm_" + std::to_string(i));
  std::string lastAcked = "warm_9";
  int64_t sent = 0, ackedInKilled = 0;
  auto server = std::make_unique<Server>(std::vector<std::string>{"mcp", "-root", dir.path()});
  for (int64_t kill = 0; kill < kills; ++kill) {
    // A batch goes out at once; the server answers it line by line while the
    // kill comes after a random pause.
    int batch = std::uniform_int_distribution<int>(1, 12)(random);
    std::map<int, std::string> batchIDs;
    std::string lines;
    for (int i = 0; i < batch; ++i) {
      std::string id = "crash_" + std::to_string(kill) + "_" + std::to_string(i);
      batchIDs[i + 1] = id;
      lines += submitLine(i + 1, id) + "\n";
    }
    sent += batch;
    server->send(lines);
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<int64_t>(0, perWrite * batch * 3 / 2)(random)));
    ASSERT_EQ(server->kill(SIGKILL), 128 + SIGKILL) << "the server ended before the kill";
    for (int requestID : acknowledged(*server)) {
      lastAcked = batchIDs.at(requestID);
      acked.insert(lastAcked);
      ++ackedInKilled;
    }

    // The next server starts on what the killed one left.
    server = std::make_unique<Server>(std::vector<std::string>{"mcp", "-root", dir.path()});
    ASSERT_EQ(server->request(R"({"jsonrpc":"2.0","id":0,"method":"ping"})"),
              R"({"id":0,"jsonrpc":"2.0","result":{}})")
        << "after kill " << kill;
    ASSERT_EQ(integrityCheck(db), "ok") << "after kill " << kill;
    std::vector<std::string> ids = storedIDs(db, "records");
    std::set<std::string> stored(ids.begin(), ids.end());
    ASSERT_EQ(stored.size(), ids.size()) << "a record is stored twice";
    for (const std::string& id : acked) ASSERT_EQ(stored.count(id), 1u) << id << " was lost";
    // The restarted server itself reads what was acknowledged last.
    if (!lastAcked.empty()) {
      std::string reply = server->call("get_record", R"({"id":")" + lastAcked + R"("})");
      ASSERT_NE(reply.find("\"result\""), std::string::npos) << reply;
    }
  }
  EXPECT_EQ(server->finish(), 0);
  // Writes whose reply the kill cut off may or may not have been committed.
  size_t unanswered = storedIDs(db, "records").size() - acked.size();
  std::printf(
      "[ crash    ] %lld kills, %lld writes sent, %lld acknowledged before a kill and kept, "
      "%zu committed without a reply, none lost\n",
      static_cast<long long>(kills), static_cast<long long>(sent),
      static_cast<long long>(ackedInKilled), unanswered);
}

// A server killed in the middle of its writes, perhaps holding the write
// lock, never blocks another server on the workspace: the lock ends with the
// process, and what both acknowledged is stored.
TEST(CrashSafety, AKilledServerDoesNotBlockAnotherOnTheWorkspace) {
  const uint64_t seed = static_cast<uint64_t>(
      environmentNumber("SORREL_CRASH_SEED", static_cast<int64_t>(std::random_device()())));
  SCOPED_TRACE("SORREL_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  TempDir dir;
  const std::string db = dir / "workspaces/local-agent/sorrel.db";
  Server survivor({"mcp", "-root", dir.path()});
  ASSERT_FALSE(survivor.request(R"({"jsonrpc":"2.0","id":0,"method":"ping"})").empty());
  std::set<std::string> acked;
  for (int kill = 0; kill < 20; ++kill) {
    Server victim({"mcp", "-root", dir.path()});
    std::map<int, std::string> batchIDs;
    std::string lines;
    for (int i = 0; i < 8; ++i) {
      batchIDs[i + 1] = "victim_" + std::to_string(kill) + "_" + std::to_string(i);
      lines += submitLine(i + 1, batchIDs[i + 1]) + "\n";
    }
    victim.send(lines);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    victim.kill(SIGKILL);
    for (int requestID : acknowledged(victim)) acked.insert(batchIDs.at(requestID));

    std::string own = "survivor_" + std::to_string(kill);
    std::string reply = survivor.request(submitLine(100 + kill, own));
    ASSERT_NE(reply.find("\"result\""), std::string::npos) << reply;
    acked.insert(own);
  }
  EXPECT_EQ(survivor.finish(), 0);
  EXPECT_EQ(integrityCheck(db), "ok");
  std::vector<std::string> ids = storedIDs(db, "records");
  std::set<std::string> stored(ids.begin(), ids.end());
  for (const std::string& id : acked) EXPECT_EQ(stored.count(id), 1u) << id << " was lost";
}

}  // namespace
}  // namespace sorrel::testing
