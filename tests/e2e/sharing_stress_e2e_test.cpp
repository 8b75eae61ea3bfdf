// Several processes on one workspace under load: a writer killed in the
// middle of its saves while another process reads, and three processes
// (two `sorrel mcp`, one `sorrel serve`) making random calls at once. At the
// end every process shows what a fresh start shows, and every acknowledged
// write is stored. SORREL_SHARING_SEED repeats a run; SORREL_SHARING_SECONDS
// sets the length of the three-process run (10 s by default).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "testing/temp_dir.h"
#include "tests/e2e/engines.h"
#include "tests/e2e/sharing_clients.h"

namespace sorrel::testing {
namespace {

// Both tests drive real processes through the same steps: generate writes, note which ones were
// acknowledged, wait for the writing to stop, then compare. The first feeds a batch to a process
// it kills at a random moment while a thread keeps listing through another. The second gives each
// client its own thread and shares the acknowledged identifiers through one locked object, so a
// process often works on what another stored. The final comparisons hold only because every writer
// is dead or joined before the views are taken.
class SharingStress : public EngineTest {};

int64_t environmentNumber(const char* name, int64_t fallback) {
  // An unset or empty variable gives the fallback. Text that does not start with a number gives 0,
  // since strtoll reports no error here.
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoll(text, nullptr, 10) : fallback;
}

uint64_t seed() {
  // The random fallback is drawn even when the variable is set. The seed fixes each generator's
  // draws, but timing still decides how the processes interleave.
  return static_cast<uint64_t>(
      environmentNumber("SORREL_SHARING_SEED", static_cast<int64_t>(std::random_device()())));
}

std::string callLine(int requestID, const std::string& tool, const std::string& args) {
  // `args` is pasted in as it stands, so it must already be a JSON object. The result has no
  // newline; the caller adds the one that ends each request.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(requestID) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args + "}}";
}

// A record whose title and body both name its identifier: a reader can tell
// a whole record from a torn one.
std::string wholeRecord(const std::string& id) {
  // The identifier is not escaped, so it must hold no quotes or backslashes. For "w0_3" the title
  // is "t:w0_3" and the body "b:w0_3", the two texts checkWholeRecords compares.
  return R"({"id":")" + id + R"(","title":"t:)" + id + R"(","body":"b:)" + id + R"("})";
}

// Every record a process lists, read page by page. Checks that each is whole
// and that every successor a record names is listed too (successors are
// stored before their predecessor is marked). Gives the problems found.
std::vector<std::string> checkWholeRecords(Client& client, std::set<std::string>* seen) {
  std::vector<std::string> problems;
  // Links are collected first and checked after the last page, because a successor may be listed
  // on a later page than the record that names it.
  std::map<std::string, std::string> successors;
  // A page of fewer than 200 records ends the loop: 450 records take pages of 200, 200 and 50,
  // while exactly 400 take a third, empty page.
  for (int64_t offset = 0;;) {
    auto page =
        client.call("retrieve_records", R"({"limit":200,"offset":)" + std::to_string(offset) + "}");
    // A failed page replaces the problems found so far with this one, and `seen` then holds just
    // the pages read before it.
    if (!page.ok()) return {"listing failed: " + page.message()};
    const Value& records = (*page)["records"];
    for (const Value& record : records) {
      std::string id = argString(record, "id");
      seen->insert(id);
      if (argString(record, "title") != "t:" + id || argString(record, "body") != "b:" + id) {
        problems.push_back("torn record " + toJSON(record));
      }
      std::string next = argString(record, "superseded_by");
      if (!next.empty()) successors[id] = next;
    }
    offset += static_cast<int64_t>(records.size());
    if (records.size() < 200) break;
  }
  for (const auto& [id, next] : successors) {
    if (!seen->count(next)) problems.push_back(id + " names a successor not stored: " + next);
  }
  return problems;
}

TEST_P(SharingStress, AWriterKilledMidSaveLeavesTheReaderConsistent) {
  const uint64_t runSeed = seed();
  SCOPED_TRACE("SORREL_SHARING_SEED=" + std::to_string(runSeed));
  std::mt19937_64 random(runSeed);
  TempDir dir;
  MCPClient reader(dir.path());
  // Waiting for this reply means the reader is already serving the workspace before the warm-up
  // process starts.
  ASSERT_TRUE(reader.call("retrieve_records", "{}").ok());

  // How long one write takes here, so that kills fall anywhere in a batch.
  int64_t perWrite = 0;
  {
    MCPClient warmUp(dir.path());
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(warmUp.call("submit_record", wholeRecord("warm" + std::to_string(i))).ok());
    }
    // The average covers the whole round trip of a call in microseconds, so 5000 for the ten
    // writes gives 500 per write.
    perWrite = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count() /
               10;
  }
  std::set<std::string> acked;
  for (int i = 0; i < 10; ++i) acked.insert("warm" + std::to_string(i));

  const int kRounds = 6, kBatch = 40;
  size_t listings = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    MCPClient writer(dir.path());
    // A finished call shows that the writer has started, so start-up time does not use up the
    // random delay before the kill.
    ASSERT_TRUE(writer.call("retrieve_records", R"({"limit":1})").ok());
    // New records, supersessions (two saves: the successor, then the mark)
    // and corrections that keep a record whole.
    std::map<int, std::string> stores;  // request id -> record id stored when acknowledged
    std::string lines;
    std::vector<std::string> made;
    for (int i = 1; i <= kBatch; ++i) {
      std::string id = "w" + std::to_string(round) + "_" + std::to_string(i);
      if (i % 4 == 0 && !made.empty()) {
        std::string prior = made[random() % made.size()];
        std::string successor = wholeRecord(id);
        lines += callLine(i, "supersede_record",
                          R"({"id":")" + prior + R"(","successor":)" + successor + "}") +
                 "\n";
      } else if (i % 5 == 0 && !made.empty()) {
        std::string target = made[random() % made.size()];
        // The patch sets the title to the value it already has, so the wholeness check still holds
        // after it; the change itself goes into the note.
        lines +=
            callLine(i, "correct_record",
                     R"({"id":")" + target + R"(","reason":"r)" + std::to_string(i) +
                         R"(","patch":{"title":"t:)" + target + R"(","note":")" + id + R"("}})") +
            "\n";
        // A correction creates no record, so its `id` must stay out of `stores` and `made`;
        // otherwise the test would look for a record that never existed.
        continue;
      } else {
        lines += callLine(i, "submit_record", wholeRecord(id)) + "\n";
      }
      stores[i] = id;
      made.push_back(id);
    }

    // Until the join, the reading thread alone uses `reader`, `problems` and `listings`; `stop` is
    // the one value both threads touch at once, hence the atomic.
    std::atomic<bool> stop{false};
    std::vector<std::string> problems;
    std::thread reading([&] {
      // Reads until told to stop, and once more after that.
      for (bool last = false; !last;) {
        // The flag is loaded before the listing, not after it, so the last pass starts once the
        // writer is dead and covers everything it left behind.
        last = stop.load();
        std::set<std::string> seen;
        for (std::string& problem : checkWholeRecords(reader, &seen)) {
          problems.push_back(std::move(problem));
        }
        ++listings;
      }
    });
    // The whole batch goes out without waiting for replies, so the writer still has requests
    // queued when the kill arrives.
    writer.server().send(lines);
    // With 500 microseconds per write the delay is anything from 0 to 20000, from before the first
    // save to about the end of the batch.
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<int64_t>(0, perWrite * kBatch)(random)));
    EXPECT_EQ(writer.server().kill(SIGKILL), 128 + SIGKILL);
    // Replies written before the kill can still be read from the pipe afterwards. An empty line
    // marks the end.
    for (std::string line = writer.server().readLine(); !line.empty();
         line = writer.server().readLine()) {
      auto reply = parseJSON(line);
      // The last reply may be cut short by the kill, and a call may be refused; neither counts as
      // acknowledged. A write that was stored but not answered is not required to be there, nor is
      // it a failure.
      if (!reply.ok() || !reply->contains("result")) continue;
      auto it = stores.find(static_cast<int>((*reply)["id"].get<double>()));
      if (it != stores.end()) acked.insert(it->second);
    }
    stop = true;
    reading.join();
    for (const std::string& problem : problems) ADD_FAILURE() << problem;

    std::set<std::string> seen;
    EXPECT_TRUE(checkWholeRecords(reader, &seen).empty());
    // `acked` grows over the rounds, so each round also checks again that the writes of earlier
    // rounds are still visible.
    for (const std::string& id : acked) EXPECT_EQ(seen.count(id), 1u) << id << " not seen";
    MCPClient fresh(dir.path());
    // No writer is running now, so both views describe the same unchanging workspace and any
    // difference comes from what the reader kept in memory.
    auto expected = view(fresh), shown = view(reader);
    ASSERT_TRUE(expected.ok() && shown.ok());
    EXPECT_EQ(viewDifference(*shown, *expected), "") << "the reader differs from a fresh start";
  }
  EXPECT_EQ(integrity(dir.path()), "ok");
  // This reads the stored identifiers without going through a server's listing, so a write that a
  // process merely remembers does not pass.
  std::vector<std::string> ids = storedIDs(dir.path(), "records");
  std::set<std::string> stored(ids.begin(), ids.end());
  for (const std::string& id : acked) EXPECT_EQ(stored.count(id), 1u) << id << " was lost";
  std::printf(
      "[ sharing  ] %d writers killed, %zu writes acknowledged and kept, %zu listings "
      "read meanwhile\n",
      kRounds, acked.size(), listings);
}

// What the three processes were told was stored, to be checked at the end.
struct Acknowledged {
  // Guards the three lists while the workers run. The test reads them without it at the end, after
  // all workers are joined.
  std::mutex mutex;
  std::vector<std::string> records, capabilities;
  // (listing key "records"/"capabilities", id, history key, reason): an
  // acknowledged change that left an entry with this reason in the object.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> entries;

  // `from` must be a list of this object, as the lock covers no other. The identifier is returned
  // as a copy because another thread's add may move the elements; an empty list gives "".
  std::string pick(std::vector<std::string>& from, std::mt19937_64& random) {
    std::lock_guard<std::mutex> hold(mutex);
    return from.empty() ? "" : from[random() % from.size()];
  }
  void add(std::vector<std::string>& to, const std::string& id) {
    std::lock_guard<std::mutex> hold(mutex);
    to.push_back(id);
  }
  void entry(const char* listing, const std::string& id, const char* key,
             const std::string& reason) {
    std::lock_guard<std::mutex> hold(mutex);
    entries.emplace_back(listing, id, key, reason);
  }
};

// Random calls on one process until the deadline; gives the error texts.
std::vector<std::string> randomCalls(Client& client, int worker, uint64_t workerSeed,
                                     std::chrono::steady_clock::time_point deadline,
                                     Acknowledged& acked, int* calls) {
  std::mt19937_64 random(workerSeed);
  std::vector<std::string> errors;
  const char* statuses[] = {"active", "draft", "deprecated"};
  for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
    // Worker and call number make the token unique within a run, as in p2_17. It serves as new
    // identifier, reason or note, so a stored trace leads back to one call.
    std::string token = "p" + std::to_string(worker) + "_" + std::to_string(n);
    std::string record = acked.pick(acked.records, random);
    std::string capability = acked.pick(acked.capabilities, random);
    int op = static_cast<int>(random() % 12);
    // Calls that need an existing object fall back to making one: with no records yet everything
    // becomes a submit, and with no capabilities operations 6 to 9 become a draft.
    if (record.empty()) op = 0;
    if (capability.empty() && op >= 6 && op <= 9) op = 5;
    std::string tool, args;
    // Stays empty for reads and for refine_capability, whose success leaves nothing for the final
    // check to look up.
    std::function<void()> onAck;
    switch (op) {
      case 0:
      case 1:
        tool = "submit_record";
        args = R"({"id":")" + token + R"(","title":"soak )" + token + R"(","body":"soak"})";
        onAck = [&, token] { acked.add(acked.records, token); };
        break;
      case 2:
        tool = "correct_record";
        args = R"({"id":")" + record + R"(","reason":")" + token + R"(","patch":{"note":")" +
               token + R"("}})";
        onAck = [&, record, token] { acked.entry("records", record, "corrections", token); };
        break;
      case 3:
        tool = "transition_record";
        args = R"({"id":")" + record + R"(","status":")" + statuses[random() % 3] +
               R"(","reason":")" + token + R"("})";
        onAck = [&, record, token] { acked.entry("records", record, "transitions", token); };
        break;
      case 4:
        tool = "supersede_record";
        args = R"({"id":")" + record + R"(","successor":{"id":")" + token +
               R"(","title":"successor","body":"soak"}})";
        // Just the successor is remembered here; the mark on the old record is covered by
        // comparing the views.
        onAck = [&, token] { acked.add(acked.records, token); };
        break;
      case 5:
        tool = "draft_capability";
        args = R"({"capability":{"id":")" + token + R"(","title":"Soak )" + token +
               R"(","purpose":"soak"}})";
        onAck = [&, token] { acked.add(acked.capabilities, token); };
        break;
      case 6:
        tool = "refine_capability";
        args = R"({"id":")" + capability + R"(","patch":{"note":")" + token + R"("}})";
        break;
      case 7:
        tool = "promote_capability";
        args = R"({"id":")" + capability + R"(","reason":")" + token + R"("})";
        onAck = [&, capability, token] {
          acked.entry("capabilities", capability, "transitions", token);
        };
        break;
      case 8:
        tool = "supersede_capability";
        args = R"({"id":")" + capability + R"(","successor":{"id":")" + token +
               R"(","title":"Successor","purpose":"soak"}})";
        onAck = [&, token] { acked.add(acked.capabilities, token); };
        break;
      case 9:
        tool = "get_capability";
        args = R"({"id":")" + capability + R"("})";
        break;
      case 10:
        tool = "get_record";
        args = R"({"id":")" + record + R"("})";
        break;
      default:
        tool = "retrieve_records";
        args = R"({"q":"soak","limit":20})";
        break;
    }
    auto result = client.call(tool, args);
    ++*calls;
    if (!result.ok()) {
      errors.push_back(tool + " " + args + ": " + result.message());
    } else if (onAck) {
      // Runs after success alone, so other workers can pick only objects whose write was already
      // acknowledged, and must then find them through their own process.
      onAck();
    }
  }
  return errors;
}

TEST_P(SharingStress, ThreeProcessesMakingRandomCallsEndWhereAFreshStartIs) {
  const uint64_t runSeed = seed();
  SCOPED_TRACE("SORREL_SHARING_SEED=" + std::to_string(runSeed));
  const int64_t seconds = environmentNumber("SORREL_SHARING_SECONDS", 10);
  TempDir dir;
  MCPClient a(dir.path());
  MCPClient b(dir.path());
  GatewayClient g(dir.path());
  std::vector<Client*> clients = {&a, &b, &g};

  Acknowledged acked;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Both vectors get their full size before the threads start, so each worker writes its own slot
  // without a lock and nothing is moved under it.
  std::vector<std::vector<std::string>> errors(clients.size());
  std::vector<int> calls(clients.size(), 0);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < clients.size(); ++i) {
    // `i` is captured by value because the loop changes it while the threads start.
    workers.emplace_back([&, i] {
      errors[i] =
          randomCalls(*clients[i], static_cast<int>(i), runSeed + i, deadline, acked, &calls[i]);
    });
  }
  for (std::thread& worker : workers) worker.join();

  // A call may wait too long for the write lock; nothing else may fail.
  size_t busy = 0;
  for (const auto& list : errors) {
    for (const std::string& error : list) {
      // A busy call never reached its onAck, so the checks below do not expect its write.
      if (error.find("workspace is busy") != std::string::npos) {
        ++busy;
      } else {
        ADD_FAILURE() << error;
      }
    }
  }

  MCPClient fresh(dir.path());
  auto expected = view(fresh);
  ASSERT_TRUE(expected.ok()) << expected.message();
  for (size_t i = 0; i < clients.size(); ++i) {
    auto shown = view(*clients[i]);
    ASSERT_TRUE(shown.ok()) << shown.message();
    EXPECT_EQ(viewDifference(*shown, *expected), "")
        << "process " << i << " differs from a fresh start";
  }
  // Looking in the fresh view is enough, since the loop above has compared every running process
  // with it.
  for (const std::string& id : acked.records) {
    EXPECT_EQ(expected->count("records/" + id), 1u) << id << " was lost";
  }
  for (const std::string& id : acked.capabilities) {
    EXPECT_EQ(expected->count("capabilities/" + id), 1u) << id << " was lost";
  }
  for (const auto& [listing, id, key, reason] : acked.entries) {
    auto it = expected->find(listing + "/" + id);
    ASSERT_NE(it, expected->end()) << id;
    auto object = parseJSON(it->second);
    ASSERT_TRUE(object.ok());
    // The search includes the closing quote, so reason p1_7 is not mistaken for p1_70. It relies
    // on toJSON putting no space after the colon.
    EXPECT_NE(toJSON((*object)[key]).find(R"("reason":")" + reason + R"(")"), std::string::npos)
        << key << " of " << id << " lost the acknowledged entry " << reason;
  }
  EXPECT_EQ(integrity(dir.path()), "ok");
  std::printf(
      "[ sharing  ] %lld s: %d + %d + %d calls, %zu records and %zu capabilities made, "
      "%zu history entries, %zu calls found the workspace busy\n",
      static_cast<long long>(seconds), calls[0], calls[1], calls[2], acked.records.size(),
      acked.capabilities.size(), acked.entries.size(), busy);
}

// TEST_P only defines the tests; GoogleTest runs them once the suite is instantiated with
// parameters.
SORREL_ON_EVERY_ENGINE(SharingStress);

}  // namespace
}  // namespace sorrel::testing
