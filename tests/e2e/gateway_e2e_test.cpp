// `sorrel serve`: the HTTP gateway over real sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "format/json_text.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/http_client.h"

namespace sorrel::testing {
namespace {

using std::chrono::seconds;

// Starts the gateway as a child process and judges it from outside, by its answers on the socket
// and by the rows in its database. `Gateway` picks a port, launches the server and waits until it
// accepts connections; tests assert `ready` before sending anything. Request text from `get` and
// `call` goes through `send` for a single exchange, or through an `HttpConnection` where a test
// must pipeline, stall or watch for the close. `recordRows` reads the SQLite file directly, which
// shows whether a tool really ran whatever the answer said. The memory tests reach the process
// through its pid, with /proc and resource limits.
constexpr char kPlainText[] = "text/plain; charset=utf-8";

// A `sorrel serve` on a free port of 127.0.0.1 (or `host`), ready for requests.
class Gateway {
 public:
  // Members are initialized in declaration order, so `dir` and `port` already have their values
  // when `args` reads them to build the command line for `process_`.
  explicit Gateway(std::vector<std::string> flags = {}, const std::string& host = "127.0.0.1")
      : port(freePort()), process_(args(flags, host)) {
    // The command prints this line before it binds the port, as APortInUseEndsTheCommand shows, so
    // the line alone does not mean the gateway is up. The wait for the port on the next line does.
    listening = process_.readLine();
    ready = waitForPort(port);
  }

  std::string get(const std::string& path) { return requestText("GET", path, port); }
  // Only builds the text, as `get` does. Nothing goes out until `send` or an `HttpConnection`
  // takes it, so a test can join several requests into one write or reuse the text across
  // connections.
  std::string call(const std::string& body, const std::vector<std::string>& headers = {}) {
    return requestText("POST", "/call", port, body, headers);
  }
  HttpResponse send(const std::string& request) { return httpExchange(port, request); }
  // Holds for the default workspace, local-agent. A gateway started with -workspace reports
  // another name in /healthz, so do not count rows through this path for it.
  std::string dbPath() const { return dir / "workspaces/local-agent/sorrel.db"; }
  pid_t pid() const { return process_.pid(); }

  TempDir dir;
  int port;
  std::string listening;
  bool ready = false;

 private:
  // Runs while the object is still under construction, so it may use `dir` and `port` but not
  // `process_`, `listening` or `ready`.
  std::vector<std::string> args(std::vector<std::string> flags, const std::string& host) {
    std::vector<std::string> all = {"serve", "-root", dir.path(), "-addr",
                                    host + ":" + std::to_string(port)};
    all.insert(all.end(), flags.begin(), flags.end());
    return all;
  }

  // Declared last on purpose: it is built after the directory and port it depends on, and
  // destroyed before `dir` is.
  Server process_;
};

// Opens its own read-only connection beside the running gateway. A read-only open does not create
// a missing file, so a missing database or table gives -1, not 0; a test that expects 0 therefore
// also proves that the table exists.
int recordRows(const std::string& dbPath) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  int count = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    count = sqlite3_column_int(stmt, 0);
  }
  // Reached on failure too: finalizing a null statement does nothing, and SQLite wants the handle
  // closed even after a failed open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

// The title goes into the JSON as it is, without escaping, so it must not contain quotes,
// backslashes or control characters.
std::string submitBody(const std::string& title) {
  return R"({"name":"submit_record","arguments":{"record":{"title":")" + title +
         R"(","body":"written over http"}}})";
}

// For errors the gateway answers as plain text. A tool's own failure comes back as a JSON object
// instead and would fail the content type check here. The body is compared whole, including its
// final newline.
void expectPlainError(const HttpResponse& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.headers.at("content-type"), kPlainText);
  EXPECT_EQ(r.headers.at("x-content-type-options"), "nosniff");
}

TEST(Gateway, HealthAndToolListForAnyMethod) {
  Gateway gateway;
  ASSERT_TRUE(gateway.ready);
  EXPECT_EQ(gateway.listening,
            "sorrel local http listening on http://127.0.0.1:" + std::to_string(gateway.port));
  for (std::string method : {"GET", "POST", "DELETE", "PUT", "OPTIONS"}) {
    // The query string shows that routing looks at the path alone; with it, /healthz must still
    // match.
    HttpResponse health = gateway.send(requestText(method, "/healthz?probe=1", gateway.port));
    EXPECT_EQ(health.status, 200) << method;
    EXPECT_EQ(health.headers["content-type"], "application/json");
    EXPECT_EQ(health.body, "{\"status\":\"ok\",\"tool_count\":46,\"workspace\":\"local-agent\"}\n");

    HttpResponse tools = gateway.send(requestText(method, "/tools", gateway.port));
    EXPECT_EQ(tools.status, 200) << method;
    EXPECT_EQ(tools.headers["content-type"], "application/json");
    // Must stop the test here when it fails, because calling back() on an empty string is
    // undefined.
    ASSERT_FALSE(tools.body.empty());
    EXPECT_EQ(tools.body.back(), '\n');
    auto list = parseJSON(tools.body);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 46u);
    EXPECT_EQ((*list)[0]["name"], "sorrel.agent_bootstrap");
  }

  Gateway compat({"-compat-tools", "-workspace", "Team <A&B>"});
  ASSERT_TRUE(compat.ready);
  EXPECT_EQ(
      compat.send(compat.get("/healthz")).body,
      "{\"status\":\"ok\",\"tool_count\":57,\"workspace\":\"Team \\u003cA\\u0026B\\u003e\"}\n");
}

TEST(Gateway, AnswersEachStatusOfTheTable) {
  Gateway gateway;
  ASSERT_TRUE(gateway.ready);
  int port = gateway.port;

  expectPlainError(gateway.send(gateway.get("/call")), 405, "POST required\n");
  expectPlainError(gateway.send(requestText("PUT", "/call", port, "{}")), 405, "POST required\n");
  // Method names are case-sensitive, so a lowercase post is refused just like PUT.
  expectPlainError(gateway.send(requestText("post", "/call", port, "{}")), 405, "POST required\n");
  expectPlainError(gateway.send(requestText("PROPFIND", "/call", port)), 405, "POST required\n");
  EXPECT_EQ(gateway.send(requestText("PROPFIND", "/healthz", port)).status, 200);
  // Paths match exactly: a trailing slash, an extra segment or another letter case gives 404, not
  // a redirect or a near match.
  for (std::string path : {"/", "/tools/", "/tools/x", "/healthz/", "/CALL", "/nothing"}) {
    SCOPED_TRACE(path);
    expectPlainError(gateway.send(gateway.get(path)), 404, "404 page not found\n");
  }

  HttpResponse empty = gateway.send(gateway.call(""));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.headers["content-type"], kPlainText);
  EXPECT_NE(empty.body.find("end of input"), std::string::npos) << empty.body;

  expectPlainError(gateway.send(gateway.call(R"({"name":"get_record","arguments":[1]})")), 400,
                   "cannot read arguments: not an object\n");
  HttpResponse malformed = gateway.send(gateway.call(R"({"name":"x",)"));
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.headers["content-type"], kPlainText);

  // The body is valid JSON that names a real tool, so the failure comes from the tool call and is
  // reported as JSON. The malformed bodies above fail before that and get plain text.
  HttpResponse failing = gateway.send(gateway.call(R"({"name":"get_record"})"));
  EXPECT_EQ(failing.status, 400);
  EXPECT_EQ(failing.headers["content-type"], "application/json");
  auto error = parseJSON(failing.body);
  ASSERT_TRUE(error.ok()) << failing.body;
  EXPECT_TRUE((*error)["error"].is_string()) << failing.body;

  // Two tolerances in one request: the key `Name` is taken for `name`, and text after the first
  // JSON value is ignored. The answer proves both, since it reports the tool name rather than a
  // syntax error.
  HttpResponse unknown = gateway.send(gateway.call(R"({"Name":"<&>"} and then some text)"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.headers["content-type"], "application/json");
  EXPECT_EQ(unknown.body, "{\"error\":\"unknown tool: \\u003c\\u0026\\u003e\"}\n");

  HttpResponse status = gateway.send(gateway.call(R"({"name":"runtime_status"})"));
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.headers["content-type"], "application/json");
  EXPECT_TRUE(parseJSON(status.body)->is_object());

  HttpResponse stored = gateway.send(gateway.call(submitBody("one")));
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ((*parseJSON(stored.body))["title"], "one");
  // One row for the whole test: none of the refused calls above stored anything.
  EXPECT_EQ(recordRows(gateway.dbPath()), 1);
}

TEST(Gateway, SimultaneousWritingCallsAreAllStored) {
  Gateway gateway;
  ASSERT_TRUE(gateway.ready);
  constexpr int kClients = 8, kCallsEach = 5;
  std::vector<std::future<int>> clients;
  for (int c = 0; c < kClients; ++c) {
    // The futures of std::async block in their destructors, and `clients` is declared after
    // `gateway`, so the threads are finished before the gateway they refer to goes away. `c` is
    // captured by value because the loop changes it.
    clients.push_back(std::async(std::launch::async, [&gateway, c] {
      // One connection serves all five calls of a client, so the eight clients compete with one
      // another while each stays in order.
      HttpConnection connection(gateway.port);
      int ok = 0;
      for (int i = 0; i < kCallsEach; ++i) {
        std::string title = "client " + std::to_string(c) + " call " + std::to_string(i);
        connection.send(gateway.call(submitBody(title)));
        HttpResponse r = connection.read();
        if (r.status == 200) ++ok;
      }
      return ok;
    }));
  }
  int ok = 0;
  for (auto& client : clients) ok += client.get();
  EXPECT_EQ(ok, kClients * kCallsEach);
  // The second check matters as much as the first: 8 clients with 5 calls give 40 answers of 200,
  // and there must be 40 rows behind them.
  EXPECT_EQ(recordRows(gateway.dbPath()), kClients * kCallsEach);
}

TEST(Gateway, RefusesForeignOriginsAndRebindingHosts) {
  Gateway gateway;
  ASSERT_TRUE(gateway.ready);
  int port = gateway.port;
  // The last origin begins with localhost, so a prefix comparison would let it through. Browsers
  // send the literal null for pages without a usable origin, and that is refused as well.
  for (std::string origin : {"http://evil.example", "null", "http://localhost.evil.example:80"}) {
    SCOPED_TRACE(origin);
    expectPlainError(gateway.send(gateway.call(submitBody("forbidden"), {"Origin: " + origin})),
                     403, "forbidden origin\n");
    expectPlainError(gateway.send(requestText("GET", "/healthz", port, "", {"Origin: " + origin})),
                     403, "forbidden origin\n");
  }
  EXPECT_EQ(recordRows(gateway.dbPath()), 0) << "no tool ran";

  std::string rebound =
      "GET /tools HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) + "\r\n\r\n";
  expectPlainError(gateway.send(rebound), 403, "forbidden host\n");
  // This host starts with the loopback address, so only a comparison of the whole name refuses it.
  // The length is taken from the same `submitBody` text that follows, which leaves the Host as the
  // sole reason for the 403.
  std::string rebindCall = "POST /call HTTP/1.1\r\nHost: 127.0.0.1.attacker.example\r\n" +
                           std::string("Content-Length: ") +
                           std::to_string(submitBody("x").size()) + "\r\n\r\n" + submitBody("x");
  expectPlainError(gateway.send(rebindCall), 403, "forbidden host\n");
  EXPECT_EQ(recordRows(gateway.dbPath()), 0) << "no tool ran";

  // Local pages and plain clients are served.
  for (std::string host :
       {"localhost:" + std::to_string(port), std::string("127.0.0.1"), std::string("[::1]:1")}) {
    // Ports are not compared: [::1]:1 is served although the gateway listens elsewhere, and so is
    // an origin on port 3000.
    std::string request =
        "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://localhost:3000\r\n\r\n";
    EXPECT_EQ(gateway.send(request).status, 200) << host;
  }
  EXPECT_EQ(gateway.send(gateway.call(submitBody("plain"))).status, 200);
  EXPECT_EQ(gateway.send("GET /healthz HTTP/1.0\r\n\r\n").status, 200);
  EXPECT_EQ(recordRows(gateway.dbPath()), 1);
}

TEST(Gateway, ChecksHostNamesOnlyOnLoopback) {
  Gateway gateway({}, "0.0.0.0");
  ASSERT_TRUE(gateway.ready);
  std::string request =
      "GET /healthz HTTP/1.1\r\nHost: sorrel.lan:" + std::to_string(gateway.port) + "\r\n\r\n";
  EXPECT_EQ(gateway.send(request).status, 200);
  std::string page =
      "GET /healthz HTTP/1.1\r\nHost: sorrel.lan\r\nOrigin: http://sorrel.lan\r\n\r\n";
  expectPlainError(gateway.send(page), 403, "forbidden origin\n");
}

TEST(Gateway, RefusesBodiesOver16MiBAndKeepsServing) {
  Gateway gateway;
  ASSERT_TRUE(gateway.ready);
  constexpr size_t kLimit = 16 << 20;
  std::string prefix = R"({"name":"runtime_status","arguments":{"pad":")";
  std::string suffix = R"("}})";
  // Pads the JSON so that the complete body, not just the pad, is exactly 16,777,216 bytes. The
  // body stays valid, so a 200 shows that the limit itself is still allowed; `over` has one byte
  // more.
  std::string fits = prefix + std::string(kLimit - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(fits.size(), kLimit);
  EXPECT_EQ(gateway.send(gateway.call(fits)).status, 200);

  std::string over = prefix + std::string(kLimit + 1 - prefix.size() - suffix.size(), 'x') + suffix;
  expectPlainError(gateway.send(gateway.call(over)), 413, "request body too large\n");

  // The same without a length: chunked.
  std::string chunked =
      "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string piece(1 << 20, ' ');
  char size[32];
  // Chunk sizes are written in hexadecimal: 1 MiB becomes 100000. Seventeen such pieces make 17
  // MiB, past the limit, though no header announces the total.
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  for (int i = 0; i < 17; ++i) chunked += size + piece + "\r\n";
  chunked += "0\r\n\r\n";
  expectPlainError(gateway.send(chunked), 413, "request body too large\n");

  EXPECT_EQ(gateway.send(gateway.get("/healthz")).status, 200);
  // This text is 25 bytes long. The split leaves chunks of 5 and 20 bytes, the second written as
  // 14 in hexadecimal, and cuts through the key `name`, so the parser must see the chunks joined.
  // Changing the text means changing both sizes.
  std::string small = R"({"name":"runtime_status"})";
  std::string smallChunked =
      "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
      std::string("5\r\n") + small.substr(0, 5) + "\r\n" + "14\r\n" + small.substr(5) +
      "\r\n0\r\n\r\n";
  EXPECT_EQ(gateway.send(smallChunked).status, 200);
}

TEST(Gateway, SlowAndIdleClientsDoNotHoldUpOthers) {
  Gateway gateway;
  ASSERT_TRUE(gateway.ready);
  // Held in scope to the end of the test, so these connections stay open while the others are
  // served.
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<HttpConnection>(gateway.port));
  // One client stops half-way through its head, another half-way through its body.
  HttpConnection halfHead(gateway.port);
  halfHead.send("POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  HttpConnection halfBody(gateway.port);
  // Announces 400 bytes and sends 4. The `submit_record` call below still succeeds, so a call
  // whose body is incomplete cannot be holding the lock that tool calls share.
  halfBody.send("POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 400\r\n\r\n{\"na");

  EXPECT_EQ(gateway.send(gateway.get("/healthz")).status, 200);
  EXPECT_EQ(gateway.send(gateway.get("/tools")).status, 200);
  EXPECT_EQ(gateway.send(gateway.call(submitBody("while others wait"))).status, 200);
  EXPECT_EQ(recordRows(gateway.dbPath()), 1);
}

TEST(Gateway, ALongToolCallHoldsOnlyTheCallLock) {
  Gateway gateway({"-enable-actions"});
  ASSERT_TRUE(gateway.ready);
  HttpResponse created = gateway.send(gateway.call(
      R"({"name":"create_action","arguments":{"action":{"id":"action_wait","type":"command","command":"sleep","args":["4"]}}})"));
  ASSERT_EQ(created.status, 200) << created.body;

  auto running = std::async(std::launch::async, [&gateway] {
    return gateway.send(gateway.call(R"({"name":"run_action","arguments":{"id":"action_wait"}})"));
  });
  // Gives the action time to start and take the call lock before the second call is sent. About
  // 3.5 of its 4 seconds should remain for the checks below; a shorter sleep in the action would
  // eat into that margin.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto queued = std::async(std::launch::async, [&gateway] {
    return gateway.send(gateway.call(submitBody("after the action")));
  });
  // Health checks and the tool list do not wait for the call lock.
  EXPECT_EQ(gateway.send(gateway.get("/healthz")).status, 200);
  EXPECT_EQ(gateway.send(gateway.get("/tools")).status, 200);
  // Proves that the answers above came while the action was still running. Without this check they
  // could simply have waited for it to end.
  EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  HttpResponse ran = running.get();
  EXPECT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ((*parseJSON(ran.body))["status"], "completed") << ran.body;
  EXPECT_EQ(queued.get().status, 200);
  EXPECT_EQ(recordRows(gateway.dbPath()), 1);
}

// The gateway serves 512 connections at once; idle ones make room for others.
TEST(Gateway, IdleConnectionsNeverKeepOthersWaiting) {
  Gateway gateway;
  ASSERT_TRUE(gateway.ready);
  std::string call = R"({"name":"runtime_status"})";
  std::string head = "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Two clients in the middle of a request, older than every idle one.
  HttpConnection halfHead(gateway.port);
  ASSERT_TRUE(halfHead.send(head));
  HttpConnection halfBody(gateway.port);
  // The first 10 of the 25 announced bytes; the other 15 follow once the gateway is crowded.
  ASSERT_TRUE(halfBody.send(head + "Content-Length: 25\r\n\r\n" + call.substr(0, 10)));
  // A client between requests, and then more that send nothing.
  HttpConnection kept(gateway.port);
  // After its answer this connection counts as idle, and it is older than the 600 below, so it is
  // among the first to be closed.
  kept.send(gateway.get("/healthz"));
  ASSERT_EQ(kept.read().status, 200);
  std::vector<std::unique_ptr<HttpConnection>> idle;
  // With the three connections above this makes 603, which is 91 more than the gateway serves at
  // once, so it has to close idle ones to take in the newest.
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(gateway.port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }

  HttpConnection health(gateway.port);
  health.send(gateway.get("/healthz"));
  // The explicit limit makes the test fail instead of hanging if a new client has to queue behind
  // idle ones.
  EXPECT_EQ(health.read(seconds(10)).status, 200);
  EXPECT_EQ(gateway.send(gateway.call(submitBody("past the idle ones"))).status, 200);
  EXPECT_EQ(recordRows(gateway.dbPath()), 1);

  // The requests under way were kept; the longest idle connections were closed.
  halfHead.send("Content-Length: 25\r\n\r\n" + call);
  EXPECT_EQ(halfHead.read().status, 200);
  halfBody.send(call.substr(10));
  EXPECT_EQ(halfBody.read().status, 200);
  EXPECT_TRUE(kept.closedWithin(seconds(10)));
  EXPECT_TRUE(idle.front()->closedWithin(seconds(10)));
  // The newest idle connection must survive: room is made from the oldest end, and not by dropping
  // all idle clients.
  EXPECT_FALSE(idle.back()->closedWithin(std::chrono::milliseconds(100)));
}

TEST(Gateway, KeepsConnectionsOpenAndAnswersInOrder) {
  Gateway gateway;
  ASSERT_TRUE(gateway.ready);
  HttpConnection connection(gateway.port);
  // Pipelined: three requests sent at once, answered one after the other.
  connection.send(gateway.get("/healthz") + gateway.call(R"({"name":"nope"})") +
                  gateway.get("/missing"));
  // The reads must follow the order of sending. Neither the 400 nor the 404 closes the connection,
  // since both requests were read completely.
  EXPECT_EQ(connection.read().status, 200);
  EXPECT_EQ(connection.read().body, "{\"error\":\"unknown tool: nope\"}\n");
  EXPECT_EQ(connection.read().status, 404);

  // Ranges and content coding are not applied: the body comes whole.
  HttpResponse whole = gateway.send(requestText("GET", "/tools", gateway.port, "",
                                                {"Range: bytes=0-3", "Accept-Encoding: gzip, br"}));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.count("content-encoding"), 0u);
  EXPECT_TRUE(parseJSON(whole.body).ok());

  // A body nobody reads ends the connection after the answer.
  HttpConnection unread(gateway.port);
  // /healthz answers without reading the body. If the connection stayed open, the leftover bytes
  // would stand where the next request should begin.
  unread.send(requestText("POST", "/healthz", gateway.port, R"({"ignored":true})"));
  HttpResponse answer = unread.read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers["connection"], "close");
  EXPECT_TRUE(unread.closedWithin(seconds(10)));
}

// A call whose arguments hold a list of `count` empty objects: count + 4 JSON
// values in all, about three bytes of text each.
std::string callWithValues(size_t count) {
  std::string body = R"({"name":"runtime_status","arguments":{"pad":[)";
  // The list takes 3 bytes an entry less the first comma, and the closing brackets take 3 more, so
  // 3 * count + 4 is enough and the text never has to be copied while it grows.
  body.reserve(body.size() + 3 * count + 4);
  for (size_t i = 0; i < count; ++i) body += i == 0 ? "{}" : ",{}";
  return body + "]}}";
}

TEST(Gateway, RefusesBodiesOfMoreThanAMillionValues) {
  Gateway gateway;
  ASSERT_TRUE(gateway.ready);
  // 999,996 list entries and the 4 values around them make exactly 1,000,000, the most that is
  // accepted. One more entry is refused, though the text is only about 3 MB, far below the byte
  // limit.
  EXPECT_EQ(gateway.send(gateway.call(callWithValues(999'996))).status, 200);
  expectPlainError(gateway.send(gateway.call(callWithValues(999'997))), 413,
                   "request body too large\n");
  // 16 MiB of them: over five million values.
  std::string flood = "[{}" + std::string();
  while (flood.size() < (16 << 20) - 4) flood += ",{}";
  // With its closing bracket the flood is 16,777,213 bytes, 3 under the byte limit. The 413
  // therefore comes from the number of values, not from the size.
  expectPlainError(gateway.send(gateway.call(flood + "]")), 413, "request body too large\n");
  EXPECT_EQ(gateway.send(gateway.call(submitBody("still serving"))).status, 200);
  EXPECT_EQ(recordRows(gateway.dbPath()), 1);
}

// Memory limits cannot be tested under AddressSanitizer, which reserves far
// more address space than any such limit.
#if defined(__SANITIZE_ADDRESS__)
#define SORREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. That test sits in
// an #if of its own because a compiler without __has_feature could not parse the call, even behind
// a defined() on the same line.
#define SORREL_ADDRESS_SANITIZER 1
#endif
#endif

// The address space the process has mapped now (VmSize), in bytes.
size_t mappedBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 is a prefix test. The line gives kilobytes after some blanks, which
    // stoull skips, and it stops at the unit: a value of 2048 kB gives 2,097,152.
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  // Also the result when the process is gone and its status file cannot be read. Callers assert
  // against 0 rather than compute with it.
  return 0;
}

// Lets the process map only `extra` bytes more than it has mapped now.
void limitAddressSpace(pid_t pid, size_t extra) {
  // RLIMIT_AS limits the total address space, not its growth, so the present size has to be added.
  // A failed ASSERT here leaves only this helper; the test calling it goes on.
  size_t now = mappedBytes(pid);
  ASSERT_GT(now, 0u);
  // Sets the soft and the hard limit alike, so an unprivileged process cannot raise it again. The
  // limit lasts as long as the gateway does, which is why each memory test starts its own.
  rlimit limit{now + extra, now + extra};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &limit, nullptr), 0);
}

TEST(Gateway, LargeBodiesAreParsedTwoAtATime) {
#ifdef SORREL_ADDRESS_SANITIZER
  GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
#endif
  Gateway gateway;
  ASSERT_TRUE(gateway.ready);
  constexpr int kClients = 8;
  // Warm up as many connection threads as there will be clients.
  std::vector<std::unique_ptr<HttpConnection>> warm;
  // Threads take address space for their stacks and allocator arenas. Creating them before the
  // limit is set keeps that out of the 640 MiB, which is then left for parsing.
  for (int i = 0; i < kClients; ++i) {
    warm.push_back(std::make_unique<HttpConnection>(gateway.port));
    warm.back()->send(gateway.get("/healthz"));
    ASSERT_EQ(warm.back()->read().status, 200);
  }
  std::string body = gateway.call(callWithValues(999'996));
  // Room for two parsed bodies at a time, not for eight.
  limitAddressSpace(gateway.pid(), size_t{640} << 20);
  std::vector<std::future<int>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      warm[i]->send(body);
      // Each client uses only its own warmed connection. The wait is long because a body may queue
      // behind others being parsed; a 503 here would mean that too many were parsed at once.
      return warm[i]->read(std::chrono::seconds(60)).status;
    }));
  }
  for (auto& client : clients) EXPECT_EQ(client.get(), 200);
}

TEST(Gateway, OutOfMemoryAnswers503AndKeepsServing) {
#ifdef SORREL_ADDRESS_SANITIZER
  GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
#endif
  Gateway gateway;
  ASSERT_TRUE(gateway.ready);
  EXPECT_EQ(gateway.send(gateway.call(submitBody("before"))).status, 200);
  std::string body = gateway.call(callWithValues(999'996));
  // Not enough to parse a million values.
  limitAddressSpace(gateway.pid(), size_t{48} << 20);
  // Repeated because a refused body must give its memory back. If parts of a failed parse stayed
  // allocated, the small health check or a later round would suffer.
  for (int i = 0; i < 3; ++i) {
    HttpConnection connection(gateway.port);
    connection.send(body);
    HttpResponse refused = connection.read(std::chrono::seconds(60));
    expectPlainError(refused, 503, "out of memory\n");
    EXPECT_EQ(refused.headers["connection"], "close");
    EXPECT_EQ(gateway.send(gateway.get("/healthz")).status, 200);
  }
  EXPECT_EQ(gateway.send(gateway.call(submitBody("after"))).status, 200);
  // The calls before and after the shortage, and nothing else.
  EXPECT_EQ(recordRows(gateway.dbPath()), 2);
}

// The most memory the process has held (VmHWM), in bytes.
size_t peakBytes(pid_t pid) {
  // This peak does not fall when memory is freed, so the difference between two readings also
  // catches growth that has already been given back.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A client that sends `parts` one after the other, as fast as the gateway
// takes them.
struct Sender {
  // Keeps views, not copies, so that 60 clients can share one 16 MiB payload. The strings behind
  // `parts` must outlive the sender.
  Sender(int port, std::vector<std::string_view> parts)
      : connection(port), parts(std::move(parts)) {}

  // Sends what the gateway takes now; returns how many bytes that was.
  size_t pump() {
    size_t sent = 0;
    while (part < parts.size()) {
      size_t n = connection.sendNow(parts[part].substr(offset));
      sent += n;
      offset += n;
      // A partly sent piece means the socket takes no more for now. `part` and `offset` keep the
      // place, and the next `pump` resumes at that byte.
      if (offset < parts[part].size()) break;
      ++part;
      offset = 0;
    }
    return sent;
  }

  HttpConnection connection;
  std::vector<std::string_view> parts;
  size_t part = 0, offset = 0;
};

TEST(Gateway, UnfinishedBodiesHoldBoundedMemory) {
#ifdef SORREL_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer holds freed memory back, so peaks say little";
#endif
  Gateway gateway;
  ASSERT_TRUE(gateway.ready);
  // One request before the first reading, so that what the gateway sets up to serve at all is not
  // counted as growth.
  ASSERT_EQ(gateway.send(gateway.get("/healthz")).status, 200);
  size_t before = peakBytes(gateway.pid());
  ASSERT_GT(before, 0u);

  // Bodies of 16 MiB less one byte, sent whole but for their last byte: 40
  // with a length, 20 chunked in pieces of 1 MiB.
  constexpr size_t kBody = 16 << 20;
  std::string payload(kBody, ' ');
  std::string lengthHead =
      "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBody) +
      "\r\n\r\n";
  std::string chunkedHead =
      "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 100000 in hexadecimal is 1,048,576, the size of `piece`. The two must change together.
  std::string chunkLine = "100000\r\n";
  std::string_view piece(payload.data(), 1 << 20);
  std::vector<std::unique_ptr<Sender>> senders;
  for (int i = 0; i < 40; ++i) {
    senders.push_back(std::make_unique<Sender>(
        gateway.port, std::vector<std::string_view>{lengthHead, {payload.data(), kBody - 1}}));
  }
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string_view> parts = {chunkedHead};
    for (int c = 0; c < 16; ++c) {
      parts.insert(parts.end(), {chunkLine, piece, "\r\n"});
    }
    // Replaces the last line end with a lone carriage return. All 16 MiB of data are sent, but the
    // last chunk is not finished and the closing zero chunk never comes, so the body stays
    // incomplete.
    parts.back() = "\r";
    senders.push_back(std::make_unique<Sender>(gateway.port, std::move(parts)));
  }
  // Send until the gateway has taken nothing more for a second (at most a minute).
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int quietRounds = 0;
  while (quietRounds < 20 && std::chrono::steady_clock::now() < giveUp) {
    size_t sent = 0;
    for (auto& sender : senders) sent += sender->pump();
    // Any progress starts the count again: 20 quiet rounds of 50 ms in a row make the second of
    // silence.
    quietRounds = sent == 0 ? quietRounds + 1 : 0;
    if (sent == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Others are served meanwhile.
  EXPECT_EQ(gateway.send(gateway.get("/healthz")).status, 200);
  EXPECT_EQ(gateway.send(gateway.call(submitBody("beside the large ones"))).status, 200);
  // Held at the same time, the 60 bodies would take about 960 MiB, so growth below 100 MiB shows
  // that the gateway stops reading from clients instead of buffering everything.
  size_t grown = peakBytes(gateway.pid()) - before;
  // Bodies may hold 48 MiB at once; the rest is the gateway's own.
  EXPECT_LT(grown, size_t{100} << 20) << "grew by " << (grown >> 20) << " MiB";
}

std::string headOfHostLines(size_t bytes) {
  std::string head = "GET /healthz HTTP/1.1\r\n";
  while (head.size() < bytes) head += "Host: localhost\r\n";
  return head + "\r\n";
}

TEST(Gateway, AHeadHoldsAtMost100HeaderLines) {
  Gateway gateway;
  ASSERT_TRUE(gateway.ready);
  std::string hundred = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n";
  // Starts at 1 because the Host line is already the first of the hundred.
  for (int i = 1; i < 100; ++i) hundred += "X-Line-" + std::to_string(i) + ": x\r\n";
  EXPECT_EQ(gateway.send(hundred + "\r\n").status, 200);
  // The 101st line repeats Host, yet the expected answer is 431 and not the 403 for a doubled
  // host: the number of lines is judged first.
  std::string more = hundred + "Host: localhost\r\n\r\n";
  // 0.9 MiB of Host lines once cost a minute of CPU to check.
  for (const std::string& head : {more, headOfHostLines(900 << 10)}) {
    HttpConnection connection(gateway.port);
    connection.send(head);
    expectPlainError(connection.read(), 431, "request header fields too large\n");
    EXPECT_TRUE(connection.closedWithin(seconds(10)));
  }
  EXPECT_EQ(gateway.send(gateway.get("/healthz")).status, 200);
}

TEST(Gateway, FramingIsStrictAndClosesTheConnection) {
  Gateway gateway;
  ASSERT_TRUE(gateway.ready);
  std::string call = R"({"name":"runtime_status"})";
  std::string chunkedCall = "19\r\n" + call + "\r\n0\r\n\r\n";
  std::string head = "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // The order of codings decides the status. Where chunked comes last after another coding, the
  // body's end could be found but the coding is not supported: 501. Where chunked is not last, or
  // appears twice, the framing itself is invalid: 400.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {head + "Content-Length: 25\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedCall, 400},
      {head + "Transfer-Encoding: chunked\r\nContent-Length: 25\r\n\r\n" + call, 400},
      {head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + chunkedCall,
       400},
      {head + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunkedCall, 400},
      {head + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedCall,
       501},
      {head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedCall,
       400},
      {head + "Transfer-Encoding:\r\n\r\n" + call, 400},
      {head + "Content-Length: 25\r\nContent-Length: 26\r\n\r\n" + call + " ", 400},
      {head + "Content-Length : 25\r\n\r\n" + call, 400},
      {head + "Content-Length: 25\r\n Transfer-Encoding: chunked\r\n\r\n" + call, 400},
      {"POST /call HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedCall, 400},
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" +
           chunkedCall,
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    HttpConnection connection(gateway.port);
    // A valid request follows each bad one. If the gateway misjudged where the bad one ends and
    // read on, it would answer this one instead of closing.
    connection.send(c.request + gateway.get("/healthz"));
    HttpResponse r = connection.read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(connection.closedWithin(seconds(10))) << "the request after it is not read";
  }
  // Each alone frames a body.
  EXPECT_EQ(gateway.send(head + "Content-Length: 25\r\n\r\n" + call).status, 200);
  EXPECT_EQ(gateway.send(head + "Transfer-Encoding: chunked\r\n\r\n" + chunkedCall).status, 200);
  EXPECT_EQ(gateway.send(head + "Transfer-Encoding: CHUNKED\r\n\r\n" + chunkedCall).status, 200);
}

TEST(Gateway, HostAndOriginAreReadByTheirGrammar) {
  Gateway gateway;
  ASSERT_TRUE(gateway.ready);
  // `headers` is everything between the request line and the blank line. An absent Host gives 400,
  // whereas one that is present but empty gives 403. Percent escapes are not decoded, and an
  // origin with a trailing slash is refused.
  struct Case {
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"Host: [::1]evil.com\r\n", 403, "forbidden host\n"},
      {"Host: localhost:evil.com\r\n", 403, "forbidden host\n"},
      {"Host: localhost:\r\n", 403, "forbidden host\n"},
      {"Host:\r\n", 403, "forbidden host\n"},
      {"Host: \r\n", 403, "forbidden host\n"},
      {"Host: localhost\r\nHost: evil.com\r\n", 403, "forbidden host\n"},
      {"Host: local%68ost\r\n", 403, "forbidden host\n"},
      {"Host: localhost\r\nOrigin:\r\n", 403, "forbidden origin\n"},
      {"Host: localhost\r\nOrigin: http://localhost/\r\n", 403, "forbidden origin\n"},
      {"Host: localhost\r\nOrigin: http://[::1]evil.com\r\n", 403, "forbidden origin\n"},
      {"Host: localhost\r\nOrigin: http://localhost:evil.com\r\n", 403, "forbidden origin\n"},
      {"", 400, "missing host header\n"},
      {"Host: localhost:38789\r\nOrigin: http://[::1]:3000\r\n", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    HttpResponse r = gateway.send("GET /healthz HTTP/1.1\r\n" + c.headers + "\r\n");
    // A health answer is JSON, so it cannot go through `expectPlainError`, and its body is not
    // compared here.
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200);
      continue;
    }
    expectPlainError(r, c.status, c.body);
  }
  // HTTP/1.0 needs no Host.
  EXPECT_EQ(gateway.send("GET /healthz HTTP/1.0\r\n\r\n").status, 200);
  // Nor does any request on a listener that is not on loopback.
  Gateway open({}, "0.0.0.0");
  ASSERT_TRUE(open.ready);
  EXPECT_EQ(open.send("GET /healthz HTTP/1.1\r\n\r\n").status, 200);
  // Host is optional on this listener, but an Origin that is present and empty is still refused,
  // not treated as absent.
  expectPlainError(open.send("GET /healthz HTTP/1.1\r\nOrigin:\r\n\r\n"), 403,
                   "forbidden origin\n");
}

TEST(Gateway, APortInUseEndsTheCommand) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `address` is zero, so the kernel picks a free one; getsockname then reads it back.
  // The socket stays open until the command has ended, which guarantees the conflict.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  TempDir dir;
  Finished f = runSorrel({"serve", "-root", dir.path(), "-addr", addr});
  close(fd);
  EXPECT_EQ(f.status, 1);
  // The listening line appears even though the bind fails, because it is printed first.
  EXPECT_EQ(f.out, "sorrel local http listening on http://" + addr + "\n");
  EXPECT_EQ(f.err, "sorrel: listen tcp " + addr + ": bind: Address already in use\n");

  // An address without a port fails in the same way, with the flag's text repeated unchanged in
  // both lines.
  Finished bad = runSorrel({"serve", "-root", dir.path(), "-addr", "127.0.0.1"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "sorrel local http listening on http://127.0.0.1\n");
  EXPECT_EQ(bad.err, "sorrel: listen tcp 127.0.0.1: missing port in address\n");
}

}  // namespace
}  // namespace sorrel::testing
