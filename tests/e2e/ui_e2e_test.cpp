// The workspace browser on a real `sorrel serve`: its pages under /ui/, the
// headers they carry, and the gateway's refusals, which apply to the page as
// to any client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "format/json_text.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/http_client.h"

namespace sorrel::testing {
namespace {

// A `sorrel serve` on a free port of 127.0.0.1.
class Serve {
 public:
  // The outcome of the wait is kept in ready rather than checked here, because ASSERT_TRUE can't
  // return from a constructor; each test asserts it before its first request.
  Serve()
      : port(freePort()),
        process_({"serve", "-root", dir.path(), "-addr", "127.0.0.1:" + std::to_string(port)}) {
    process_.readLine();
    ready = waitForPort(port);
  }

  HttpResponse send(const std::string& request) { return httpExchange(port, request); }
  HttpResponse get(const std::string& path, const std::vector<std::string>& headers = {}) {
    return send(requestText("GET", path, port, "", headers));
  }

  // Declaration order matters here. Members are built in this order, so the directory and the port
  // exist before the process's arguments read them, and they are destroyed in reverse, so the
  // process goes before its root directory does.
  TempDir dir;
  int port;
  bool ready = false;

 private:
  Server process_;
};

// Every byte the server sends for one request on a connection it then closes.
std::string rawExchange(int port, const std::string& request) {
  // SOCK_CLOEXEC keeps this descriptor out of any program the test process starts later.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // MSG_NOSIGNAL turns a connection the peer has closed into an error return instead of a SIGPIPE
  // that would end the test run. If the connect or a full send fails, out stays empty and the
  // caller's assertions on the text fail.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // Reads until recv returns 0 at the peer's close, or an error. The request must therefore
    // carry "Connection: close"; on a connection kept open the loop would go on waiting after the
    // answer.
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, n);
  }
  close(fd);
  return out;
}

// Compared with the whole body, final newline included.
constexpr char kNotFound[] = "404 page not found\n";

TEST(UiPages, ServesThePageAndItsFiles) {
  Serve serve;
  ASSERT_TRUE(serve.ready);
  // The content type must match exactly, but of the body only the start is fixed, so the files can
  // be edited without touching this table. The bookmark case shows that a query doesn't change
  // which file is served.
  struct Case {
    const char* path;
    const char* contentType;
    const char* start;
  } cases[] = {
      {"/ui/", "text/html; charset=utf-8", "<!doctype html>"},
      {"/ui/?from=bookmark", "text/html; charset=utf-8", "<!doctype html>"},
      {"/ui/app.js", "text/javascript; charset=utf-8", "//"},
      {"/ui/style.css", "text/css; charset=utf-8", "/*"},
      {"/ui/icon.svg", "image/svg+xml", "<svg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpResponse page = serve.get(c.path);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], c.contentType);
    // rfind with position 0 can match only at the very start, which makes it a prefix test that
    // doesn't scan the body.
    EXPECT_EQ(page.body.rfind(c.start, 0), 0u);
    EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(page.headers["cache-control"], "no-store");
    EXPECT_EQ(page.headers["x-frame-options"], "DENY");
    const std::string& policy = page.headers["content-security-policy"];
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    // The semicolon belongs to the check: it shows that 'self' is the last source of the
    // directive. A policy with "script-src 'self' https:;" would fail here, though it contains
    // "script-src 'self'".
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
  }
  // The page, as any browser opens it: its own origin and host, by address or by name.
  std::string origin = "http://127.0.0.1:" + std::to_string(serve.port);
  EXPECT_EQ(serve.get("/ui/app.js", {"Origin: " + origin}).status, 200);
  HttpResponse byName =
      serve.send("GET /ui/ HTTP/1.1\r\nHost: localhost:" + std::to_string(serve.port) + "\r\n\r\n");
  EXPECT_EQ(byName.status, 200);
}

TEST(UiPages, HeadRedirectRefusalsAndNotFound) {
  Serve serve;
  ASSERT_TRUE(serve.ready);
  HttpResponse page = serve.get("/ui/");
  // Read raw, so that any byte sent after the header block would show up in the size check below.
  std::string head =
      rawExchange(serve.port, requestText("HEAD", "/ui/", serve.port, "", {"Connection: close"}));
  size_t end = head.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << head;
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  // end is where the blank line's "\r\n\r\n" starts, and those four bytes must be the last ones.
  EXPECT_EQ(head.size(), end + 4) << "a HEAD answer carries no body";
  // HEAD must announce the length that GET really delivered. The closing "\r\n" makes the number
  // match whole: a body of 123 bytes isn't satisfied by "Content-Length: 1234".
  EXPECT_NE(head.find("Content-Length: " + std::to_string(page.body.size()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("Content-Security-Policy: "), std::string::npos) << head;

  for (const char* method : {"GET", "HEAD"}) {
    std::string moved = rawExchange(
        serve.port, requestText(method, "/ui?x=1", serve.port, "", {"Connection: close"}));
    EXPECT_EQ(moved.rfind("HTTP/1.1 301", 0), 0u) << moved;
    // The line break right after /ui/ shows that the query is dropped: ?x=1 doesn't reach the new
    // location.
    EXPECT_NE(moved.find("\r\nLocation: /ui/\r\n"), std::string::npos) << moved;
  }

  // The method is judged before the path: DELETE on /ui/nothing gets 405 and not 404, and POST on
  // /ui gets 405 and not the redirect.
  struct Refused {
    const char* method;
    const char* path;
    const char* body;
  } refused[] = {
      {"POST", "/ui/", "{}"},        {"POST", "/ui", ""},     {"PUT", "/ui/app.js", "x"},
      {"DELETE", "/ui/nothing", ""}, {"OPTIONS", "/ui/", ""},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    HttpResponse answer = serve.send(requestText(r.method, r.path, serve.port, r.body));
    EXPECT_EQ(answer.status, 405);
    EXPECT_EQ(answer.body, "GET or HEAD required\n");
    EXPECT_EQ(answer.headers["allow"], "GET, HEAD");
    EXPECT_EQ(answer.headers["x-content-type-options"], "nosniff");
  }

  // Near misses of the served names: /ui/index.html isn't another name for the page, a doubled
  // slash isn't folded, and /uix and /ui.js merely share the first letters.
  for (const char* path : {"/ui/nothing", "/ui/index.html", "/ui//", "/uix", "/", "/ui.js"}) {
    SCOPED_TRACE(path);
    HttpResponse missing = serve.get(path);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, kNotFound);
    EXPECT_EQ(missing.headers["content-type"], "text/plain; charset=utf-8");
  }
  // The other paths answer as before.
  EXPECT_EQ(serve.get("/healthz").status, 200);
  EXPECT_EQ(serve.get("/call").status, 405);
}

TEST(UiPages, ThePagesCallsPassAndForeignOnesDoNot) {
  Serve serve;
  ASSERT_TRUE(serve.ready);
  std::string port = std::to_string(serve.port);
  std::string submit =
      R"({"name":"submit_record","arguments":{"title":"from the page","body":"b"}})";
  std::string count = R"({"name":"runtime_status"})";
  // Counts through the gateway itself, with no Origin header added, as a client that isn't a
  // browser would. An answer that doesn't parse gives -1, which equals no count expected below.
  auto records = [&] {
    auto status = parseJSON(serve.send(requestText("POST", "/call", serve.port, count)).body);
    return status.ok() ? (*status)["record_count"].get<int>() : -1;
  };

  // As the browser sends them from http://127.0.0.1:PORT/ui/ and http://localhost:PORT/ui/.
  HttpResponse byAddress =
      serve.send(requestText("POST", "/call", serve.port, submit,
                             {"Origin: http://127.0.0.1:" + port, "Content-Type: application/json",
                              "Referer: http://127.0.0.1:" + port + "/ui/"}));
  EXPECT_EQ(byAddress.status, 200) << byAddress.body;
  // Written out by hand so that Host and Origin both say localhost. Content-Length has to equal
  // the size of submit, since it tells the server where the body ends.
  std::string byNameRequest =
      "POST /call HTTP/1.1\r\nHost: localhost:" + port + "\r\nOrigin: http://localhost:" + port +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(submit.size()) +
      "\r\n\r\n" + submit;
  EXPECT_EQ(serve.send(byNameRequest).status, 200);
  // The same text was submitted twice without an id, and each submission became a record of its
  // own.
  EXPECT_EQ(records(), 2);

  // A page of another site, or one reached through a rebound name, gets nothing.
  for (const char* origin : {"http://evil.example", "null", "http://127.0.0.1.evil.example"}) {
    SCOPED_TRACE(origin);
    HttpResponse refused = serve.send(
        requestText("POST", "/call", serve.port, submit, {std::string("Origin: ") + origin}));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "forbidden origin\n");
    HttpResponse page = serve.get("/ui/", {std::string("Origin: ") + origin});
    EXPECT_EQ(page.status, 403);
  }
  // No Origin is sent and the port is right, so the refusal can come only from the name in Host.
  HttpResponse rebound = serve.send("GET /ui/ HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n");
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, "forbidden host\n");
  // Still the two from before: the three refused submissions were turned away before they stored
  // anything.
  EXPECT_EQ(records(), 2);
}

// The counts per status and kind that the page's overview and filters show
// come from one runtime_status call; without "breakdown" its answer is as before.
TEST(UiPages, RuntimeStatusBreakdownOverTheGateway) {
  Serve serve;
  ASSERT_TRUE(serve.ready);
  // The arguments are pasted in as JSON text, not as a quoted string, so they must be a valid JSON
  // value.
  auto call = [&](const std::string& tool, const std::string& arguments) {
    HttpResponse answer =
        serve.send(requestText("POST", "/call", serve.port,
                               R"({"name":")" + tool + R"(","arguments":)" + arguments + "}"));
    EXPECT_EQ(answer.status, 200) << tool << " " << answer.body;
    return answer.body;
  };
  call("submit_record", R"({"title":"one","body":"b","kind":"evidence","status":"active"})");
  call("submit_record", R"({"title":"two","body":"b","kind":"evidence","status":"draft"})");
  call("submit_record", R"({"title":"three","body":"b","kind":"decision","status":"active"})");
  call("draft_capability", R"({"title":"Ship","purpose":"Ship it."})");
  call("start_capability_run", R"({"capability_id":"x"})");

  // Taken after all five calls, so that it describes the same state as the answer with the
  // breakdown.
  std::string plain = call("runtime_status", "{}");
  EXPECT_EQ(plain.find("breakdown"), std::string::npos) << plain;
  auto withBreakdown = parseJSON(call("runtime_status", R"({"breakdown":true})"));
  ASSERT_TRUE(withBreakdown.ok());
  Value status = *withBreakdown;
  // Compared as text, so the order of the keys counts too. The three records give evidence 2 and
  // decision 1 by kind, active 2 and draft 1 by status. A group with nothing in it still appears,
  // with count 0 and an empty status.
  EXPECT_EQ(toJSON(status["breakdown"]),
            R"({"action_receipts":{"count":0,"status":{}},)"
            R"("capabilities":{"count":1,"status":{"draft":1}},)"
            R"("records":{"count":3,"kind":{"decision":1,"evidence":2},)"
            R"("status":{"active":2,"draft":1}},)"
            R"("runs":{"count":1,"status":{"running":1}}})");
  // With the breakdown taken out, the rest must equal the plain answer: the option adds one key
  // and changes no other.
  status.erase("breakdown");
  auto plainValue = parseJSON(plain);
  ASSERT_TRUE(plainValue.ok());
  EXPECT_EQ(toJSON(status), toJSON(*plainValue));
}

}  // namespace
}  // namespace sorrel::testing
