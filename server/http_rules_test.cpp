/*
 * Checks the request rules with tables of inputs and expected answers, and the listener with real
 * sockets. Most table checks use EXPECT and print the input, so one run shows each row that fails.
 * The framing table fills HeadFields directly, while the header line test goes through
 * noteHeaderLine, so the two steps are tested apart. The socket tests ask for port 0 to avoid
 * clashes with ports in use, and close the descriptors they get.
 */
#include "server/http_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "server/http_listener.h"

namespace sorrel {
namespace {

TEST(HttpRules, OriginsOfThisMachineOnly) {
  struct Case {
    const char* origin;
    bool local;
  } cases[] = {
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"https://LOCALHOST:8443", true},
      {"http://127.0.0.1:38789", true},
      {"http://[::1]:38789", true},
      {"chrome-extension+x.1://localhost", true},
      {"null", false},
      {"", false},
      {"http://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://localhost@evil.example", false},
      {"http://evil@localhost", false},
      {"http://127.0.0.2", false},
      {"http://[::2]", false},
      {"localhost", false},
      {"file://", false},
      {"http://localhost/", false},
      {"http://localhost:", false},
      {"http://localhost:80x", false},
      {"http://localhost:evil.example", false},
      {"http://[::1]evil.example", false},
      {"http://localhost?x", false},
      {"http://localhost#x", false},
      {"://localhost", false},
      {"1http://localhost", false},
      {"ht tp://localhost", false},
      {"http:///localhost", false},
      {" http://localhost", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLocalOrigin(c.origin), c.local) << c.origin;
}

TEST(HttpRules, HostNamesOfThisMachineOnly) {
  struct Case {
    const char* host;
    // Written as Listener::host holds it: lower-case, an IPv6 host in brackets.
    const char* listenHost;
    bool local;
  } cases[] = {
      {"127.0.0.1:38789", "127.0.0.1", true},
      {"localhost:1", "127.0.0.1", true},
      {"LocalHost", "127.0.0.1", true},
      {"[::1]:38789", "127.0.0.1", true},
      {"evil.example:38789", "127.0.0.1", false},
      {"127.0.0.2:38789", "127.0.0.1", false},
      {"127.0.0.2:38789", "127.0.0.2", true},
      {"[::1]", "[::1]", true},
      {"::1", "[::1]", false},
      {"", "127.0.0.1", false},
      {"", "", false},
      {"evil.example", "", false},
      {"[::1]evil.com", "127.0.0.1", false},
      {"[::1]:evil.com", "127.0.0.1", false},
      {"localhost:evil.com", "127.0.0.1", false},
      {"localhost:", "127.0.0.1", false},
      {"localhost:80:80", "127.0.0.1", false},
      {"localhost/x", "127.0.0.1", false},
      {"user@localhost", "127.0.0.1", false},
      {"local host", "127.0.0.1", false},
      {"[::1", "127.0.0.1", false},
      {"[]", "127.0.0.1", false},
      {"[::1]]", "127.0.0.1", false},
      {":80", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isLocalHost(c.host, c.listenHost), c.local) << c.host << " on " << c.listenHost;
  }
}

// The percent sequence comes back undecoded. "[v1.x]" is refused because v and x are not among the
// characters allowed inside brackets, and the last row because bytes outside ASCII are not allowed
// in a name.
TEST(HttpRules, AuthorityHostsByTheirGrammar) {
  struct Case {
    const char* authority;
    // Empty when the authority is to be refused.
    const char* host;
  } cases[] = {
      {"Example.COM:8080", "example.com"},
      {"[::FFFF:127.0.0.1]:1", "[::ffff:127.0.0.1]"},
      {"127.0.0.1", "127.0.0.1"},
      {"a-b_c~d%41!$&'()*+,;=", "a-b_c~d%41!$&'()*+,;="},
      {"[v1.x]", ""},
      {"host:port", ""},
      {"", ""},
      {"h\xC3\xA9", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(authorityHost(c.authority), c.host) << c.authority;
}

// Starts from fresh fields and takes the lines in order; each must carry its own line ending,
// since noteHeaderLine judges that too.
HeadFields fieldsOf(std::initializer_list<const char*> lines) {
  HeadFields fields;
  for (const char* line : lines) noteHeaderLine(fields, line);
  return fields;
}

TEST(HttpRules, HeaderLinesAreTakenRaw) {
  HeadFields fields =
      fieldsOf({"Host: localhost:1\r\n", "HOST:\r\n", "origin: \t%6cocalhost \r\n",
                "Transfer-Encoding: gzip\r\n", "transfer-encoding:chunked\r\n",
                "Content-Length: 5\r\n", "X-Other: 1\r\n", "Host: bare-lf\n", "no colon\r\n"});
  // All nine lines count, including the one that ends in a bare LF and the one without a colon,
  // though neither is stored.
  EXPECT_EQ(fields.lines, 9u);
  EXPECT_FALSE(fields.malformed);
  // The second Host line has no value and is kept as an empty string; the third, with its bare LF,
  // is left out.
  EXPECT_EQ(fields.hosts, (std::vector<std::string>{"localhost:1", ""}));
  // The blanks and the tab around the value are gone, but %6c is not turned into an l.
  EXPECT_EQ(fields.origins, (std::vector<std::string>{"%6cocalhost"}));
  EXPECT_EQ(fields.transferEncodings, (std::vector<std::string>{"gzip", "chunked"}));
  EXPECT_EQ(fields.contentLengths, (std::vector<std::string>{"5"}));

  // Two lines with a blank or tab before the colon, then two folded ones. Each follows an ordinary
  // line, so the mark can only come from the line under test.
  for (const char* line : {"Host : localhost\r\n", "Transfer-Encoding\t: chunked\r\n",
                           " folded onto the line before\r\n", "\tfolded\r\n"}) {
    EXPECT_TRUE(fieldsOf({"X: 1\r\n", line}).malformed) << line;
  }
}

// Covers the three kinds of framing and both refusals. The Content-Length rows include a repeated
// equal value, which is accepted, and a number too large for size_t, which must be refused and not
// wrap around. The codings are tried both as separate fields and as one comma list, because
// bodyFraming joins them before judging.
TEST(HttpRules, BodyFramingIsStrict) {
  using Kind = BodyFraming::Kind;
  struct Case {
    std::vector<std::string> transferEncodings;
    std::vector<std::string> contentLengths;
    bool http11;
    int status;
    // Kind and length are compared only in rows with status 200.
    Kind kind;
    size_t length;
  } cases[] = {
      {{}, {}, true, 200, Kind::kNone, 0},
      {{}, {"0"}, true, 200, Kind::kLength, 0},
      {{}, {"12"}, true, 200, Kind::kLength, 12},
      {{}, {"12", "12"}, true, 200, Kind::kLength, 12},
      {{}, {"12"}, false, 200, Kind::kLength, 12},
      {{}, {"12", "13"}, true, 400, Kind::kNone, 0},
      {{}, {"12, 12"}, true, 400, Kind::kNone, 0},
      {{}, {"-1"}, true, 400, Kind::kNone, 0},
      {{}, {""}, true, 400, Kind::kNone, 0},
      {{}, {"99999999999999999999999"}, true, 400, Kind::kNone, 0},
      {{"chunked"}, {}, true, 200, Kind::kChunked, 0},
      {{"Chunked"}, {}, true, 200, Kind::kChunked, 0},
      {{"", "chunked"}, {}, true, 200, Kind::kChunked, 0},
      {{"chunked"}, {"12"}, true, 400, Kind::kNone, 0},
      {{"chunked"}, {"0"}, true, 400, Kind::kNone, 0},
      {{"chunked"}, {}, false, 400, Kind::kNone, 0},
      {{"chunked", "gzip"}, {}, true, 400, Kind::kNone, 0},
      {{"chunked, gzip"}, {}, true, 400, Kind::kNone, 0},
      {{"chunked", "chunked"}, {}, true, 400, Kind::kNone, 0},
      {{"chunked, chunked"}, {}, true, 400, Kind::kNone, 0},
      {{"identity"}, {}, true, 400, Kind::kNone, 0},
      {{""}, {}, true, 400, Kind::kNone, 0},
      {{"chunked;x=1"}, {}, true, 400, Kind::kNone, 0},
      {{"xchunked"}, {}, true, 400, Kind::kNone, 0},
      {{"gzip, chunked"}, {}, true, 501, Kind::kNone, 0},
      {{"gzip", "chunked"}, {}, true, 501, Kind::kNone, 0},
  };
  for (const Case& c : cases) {
    // Filled by hand, without header lines, so that a value reaches bodyFraming exactly as the row
    // gives it.
    HeadFields fields;
    fields.transferEncodings = c.transferEncodings;
    fields.contentLengths = c.contentLengths;
    BodyFraming framing = bodyFraming(fields, c.http11);
    // A row has no single text to print, so its lists and HTTP version are joined to identify it
    // in a failure.
    std::string trace = ::testing::PrintToString(c.transferEncodings) + " " +
                        ::testing::PrintToString(c.contentLengths) + (c.http11 ? " 1.1" : " 1.0");
    EXPECT_EQ(framing.status, c.status) << trace;
    if (c.status != 200) {
      EXPECT_FALSE(framing.error.empty()) << trace;
      continue;
    }
    EXPECT_EQ(framing.kind, c.kind) << trace;
    EXPECT_EQ(framing.length, c.length) << trace;
  }
}

// "localhost:" is a valid split with an empty port; it is listenTCP that turns the empty port into
// 0. The last row shows that an IPv6 host needs brackets, as its colons cannot be told from the
// one before the port.
TEST(HttpListener, SplitsAddresses) {
  struct Case {
    const char* addr;
    const char* host;
    const char* port;
    // Empty when the split should succeed; otherwise the exact message, and host and port are not
    // compared.
    const char* error;
  } cases[] = {
      {"127.0.0.1:38789", "127.0.0.1", "38789", ""},
      {":38789", "", "38789", ""},
      {"[::1]:80", "::1", "80", ""},
      {"localhost:", "localhost", "", ""},
      {"127.0.0.1", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"::1:80", "", "", "too many colons in address"},
  };
  for (const Case& c : cases) {
    std::string host, port;
    Status s = splitHostPort(c.addr, host, port);
    if (*c.error != '\0') {
      // ASSERT ends the whole test, so the rows after a wrong status do not run.
      ASSERT_FALSE(s.ok()) << c.addr;
      EXPECT_EQ(s.message(), c.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.addr;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(HttpListener, ReportsWhetherItListensOnLoopback) {
  auto local = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(local.ok()) << local.message();
  EXPECT_TRUE(local->loopback);
  EXPECT_EQ(local->host, "127.0.0.1");
  close(local->fd);

  // The host comes back lower-cased but still as a name, while the loopback flag comes from the
  // address that was bound.
  auto named = listenTCP("LOCALHOST:0");
  ASSERT_TRUE(named.ok()) << named.message();
  EXPECT_TRUE(named->loopback);
  EXPECT_EQ(named->host, "localhost");
  close(named->fd);

  // With no host the socket is bound to a wildcard address, which is not loopback even though
  // local clients can reach it.
  auto all = listenTCP(":0");
  ASSERT_TRUE(all.ok()) << all.message();
  EXPECT_FALSE(all->loopback);
  close(all->fd);

  // Fails while the address is split, before a socket is opened, so there is nothing to close.
  auto bad = listenTCP("127.0.0.1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "listen tcp 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace sorrel
