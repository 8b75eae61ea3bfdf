#include "server/http_gateway.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "format/json_scan.h"
#include "format/json_text.h"
#include "server/body_budget.h"
#include "server/call_request.h"
#include "server/connection_slots.h"
#include "server/http_connection.h"
#include "server/http_listener.h"
#include "server/http_rules.h"
#include "server/memory_reserve.h"
#include "server/tool_registry.h"
#include "server/ui_pages.h"

namespace sorrel {

namespace {

constexpr size_t kMaxBodyBytes = 16 << 20;
// A call request with more values than this is refused before it is parsed:
// parsing costs memory by the value, far more than the text's bytes.
constexpr size_t kMaxBodyValues = 1'000'000;
// Bodies over this size are read, parsed and called a few at a time
// (kLargeBodyTurns), each from before it is read past this size until it is
// answered: neither their text nor their parsed values pile up.
constexpr size_t kLargeBody = 1 << 20;
constexpr size_t kLargeBodyTurns = 2;
// Smaller bodies share this much room, held from before they are read until
// they are answered, the last kSmallBodyReserve of it only for bodies up to
// kSmallBody (ordinary calls are a few KiB): at least a dozen bodies of
// 1 MiB at once, and hundreds of ordinary ones, far more than a user's own
// tools send at once. With the large bodies' turns, request bodies hold at
// most 2 x 16 + 16 = 48 MiB at once, however many clients send them.
constexpr size_t kSharedBodyBytes = 16 << 20;
constexpr size_t kSmallBody = 64 << 10;
constexpr size_t kSmallBodyReserve = 4 << 20;
constexpr auto kHeadTimeout = std::chrono::seconds(30);
// From the end of the head, not counting the time the body waited for room:
// a client that trickles its body loses the connection, one kept waiting
// for room does not.
constexpr auto kBodyTimeout = std::chrono::seconds(60);
// How long a closing connection may still send before it is cut off.
constexpr auto kLingerTime = std::chrono::seconds(1);
// Connections served at once; when all are taken, the longest idle one is
// closed for a new one (ConnectionSlots), and only when none is idle do
// further clients wait in the listen queue.
constexpr size_t kMaxConnections = 512;
constexpr size_t kMaxRequestsPerConnection = 10000;

using httplib::Request;
using httplib::Response;

// What the gateway's handler tells the connection loop about the request
// just answered.
struct Exchange {
  ConnectionStream* stream = nullptr;
  // The gateway answered; otherwise the library answered a request it could
  // not parse, whose end is unknown.
  bool answered = false;
  // False when the connection must close after the answer, such as when a
  // request body was left unread.
  bool keepAlive = true;
};

// The exchange of the connection served on this thread; each connection has
// a thread of its own, and the library calls the handler on it.
thread_local Exchange* currentExchange = nullptr;

void writeJSONStatus(Response& res, int status, const Value& value) {
  res.status = status;
  res.set_content(toJSON(value) + "\n", "application/json");
}

void writePlainError(Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

bool declaresBody(const BodyFraming& framing) {
  return framing.kind == BodyFraming::Kind::kChunked ||
         (framing.kind == BodyFraming::Kind::kLength && framing.length > 0);
}

class Gateway : public httplib::Server {
 public:
  Gateway(App& app, Listener listener, const GatewayClock& clock)
      : app_(app), listener_(std::move(listener)), clock_(clock) {
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kHeadTimeout).count());
    set_keep_alive_max_count(kMaxRequestsPerConnection);
    // Every request is answered here, before the library would read a body.
    set_pre_routing_handler([this](const Request& req, Response& res) {
      answer(req, res);
      return HandlerResponse::Handled;
    });
  }

  // Makes, a part at a time while no call waits, what the first searches
  // would otherwise make; then looks again now and then, as taking in
  // another process's changes may have made some of it anew.
  [[noreturn]] void prepareWhileIdle() {
    using std::chrono::milliseconds;
    for (;;) {
      if (callsWaiting_.load() > 0) {
        std::this_thread::sleep_for(milliseconds(1));
        continue;
      }
      bool more = false;
      {
        std::lock_guard<std::mutex> lock(callLock_);
        try {
          more = app_.prepareWhileIdle();
        } catch (const std::bad_alloc&) {
          replenishMemoryReserve();  // left for the first search, which reports it
        }
      }
      std::this_thread::sleep_for(more ? milliseconds(0) : milliseconds(1000));
    }
  }

  // Accepts connections until accepting fails for good.
  Status serve(const std::string& addr) {
    int backoffMs = 5;
    for (;;) {
      int fd = accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int error = errno;
        if (error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT) {
          return fail("accept tcp " + addr + ": " + std::strerror(error));
        }
        // Out of descriptors or memory, or a connection that broke while
        // queued: wait a little and go on, as the clients still waiting may
        // be served once others close.
        if (error != EINTR && error != ECONNABORTED) {
          std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
          backoffMs = std::min(backoffMs * 2, 1000);
        }
        continue;
      }
      backoffMs = 5;
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ConnectionSlots::Slot* slot = slots_.take(fd);
      try {
        std::thread([this, fd, slot] { serveConnection(fd, *slot); }).detach();
      } catch (const std::exception&) {
        // No thread to be had (out of threads or memory): this client is refused.
        slots_.give(slot);
        close(fd);
      }
    }
  }

 private:
  void answer(const Request& req, Response& res) {
    Exchange& exchange = *currentExchange;
    exchange.answered = true;
    const ConnectionStream& stream = *exchange.stream;
    BodyFraming framing = bodyFraming(stream.head(), req.version != "HTTP/1.0");
    try {
      bool bodyRead = route(req, res, framing, exchange);
      // The unread body would be taken for the next request.
      if (!bodyRead && declaresBody(framing)) exchange.keepAlive = false;
    } catch (const std::bad_alloc&) {
      // This request asked for more memory than there is; what it held is
      // freed by now, and other requests go on.
      replenishMemoryReserve();
      res = Response();
      writePlainError(res, 503, "out of memory");
      exchange.keepAlive = false;
    }
    if (!exchange.keepAlive && req.get_header_value("Connection") != "close") {
      res.set_header("Connection", "close");
    }
  }

  // Answers one request; true when its body was read.
  bool route(const Request& req, Response& res, const BodyFraming& framing, Exchange& exchange) {
    const ConnectionStream& stream = *exchange.stream;
    const HeadFields& head = stream.head();
    if (stream.tooManyHeaderLines()) {
      exchange.keepAlive = false;
      writePlainError(res, 431, "request header fields too large");
      return false;
    }
    // A head or body that could be read more than one way is refused, and the
    // connection closed, as where its request ends is not known.
    if (head.malformed) {
      exchange.keepAlive = false;
      writePlainError(res, 400, "malformed request head");
      return false;
    }
    if (framing.status != 200) {
      exchange.keepAlive = false;
      writePlainError(res, framing.status, framing.error);
      return false;
    }
    // A web page may make the browser send requests here; they are refused
    // before anything runs.
    for (const std::string& origin : head.origins) {
      if (!isLocalOrigin(origin)) {
        writePlainError(res, 403, "forbidden origin");
        return false;
      }
    }
    // A rebound DNS name would reach a loopback listener under a foreign Host.
    if (listener_.loopback) {
      if (head.hosts.empty() && req.version == "HTTP/1.1") {
        writePlainError(res, 400, "missing host header");
        return false;
      }
      for (const std::string& host : head.hosts) {
        if (!isLocalHost(host, listener_.host)) {
          writePlainError(res, 403, "forbidden host");
          return false;
        }
      }
    }
    // The workspace browser: static pages under /ui/ that call /call like any client.
    if (answerUiPage(req.method, req.path, res)) return false;
    if (req.path == "/healthz") {
      writeJSONStatus(res, 200,
                      {{"status", "ok"},
                       {"tool_count", int64_t{app_.toolCount}},
                       {"workspace", app_.workspace}});
      return false;
    }
    if (req.path == "/tools") {
      writeJSONStatus(res, 200, toolList(app_));
      return false;
    }
    if (req.path == "/call") {
      if (req.method != "POST") {
        writePlainError(res, 405, "POST required");
        return false;
      }
      call(res, framing, exchange);
      return true;
    }
    writePlainError(res, 404, "404 page not found");
    return false;
  }

  void call(Response& res, const BodyFraming& framing, Exchange& exchange) {
    ConnectionStream& stream = *exchange.stream;
    BodyBudget::Hold room(bodyBudget_);
    ConnectionStream::Body body =
        stream.readBody(framing, kMaxBodyBytes, stream.headEnded() + kBodyTimeout, &room);
    if (body.status != 200) {
      exchange.keepAlive = false;
      writePlainError(res, body.status, body.error);
      return;
    }
    // One pass finds the first value's end, its size in values, its depth,
    // whether it is valid UTF-8 and its negative zeros; only that value is read.
    JSONScan scan = scanJSON(body.data, JSONExtent::kFirstValue, kMaxBodyValues);
    if (scan.values > kMaxBodyValues) {
      writePlainError(res, 413, "request body too large");
      return;
    }
    auto request = readCallBody(body.data, scan);
    std::string().swap(body.data);
    if (!request.ok()) {
      writePlainError(res, 400, request.message());
      return;
    }
    Result<Value> result = [&] {
      // The App has no lock of its own: tool calls take turns here.
      callsWaiting_.fetch_add(1);
      std::lock_guard<std::mutex> lock(callLock_);
      callsWaiting_.fetch_sub(1);
      return callTool(app_, request->name, &request->arguments);
    }();
    if (!result.ok()) {
      writeJSONStatus(res, 400, {{"error", result.message()}});
      return;
    }
    writeJSONStatus(res, 200, *result);
  }

  void serveConnection(int fd, ConnectionSlots::Slot& slot) {
    ConnectionStream stream(fd, clock_, &slot);
    Exchange exchange;
    currentExchange = &exchange;
    try {
      for (size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
        exchange = Exchange{&stream};
        stream.beginRequest(clock_.now() + kHeadTimeout);
        bool last = served + 1 == kMaxRequestsPerConnection;
        bool clientCloses = false;
        bool written = process_request(stream, last, clientCloses, nullptr);
        if (!written || clientCloses || !exchange.answered || !exchange.keepAlive) break;
      }
    } catch (const std::bad_alloc&) {
      // Out of memory outside a request's handling (reading a head, writing
      // an answer): this connection ends, the gateway goes on.
      replenishMemoryReserve();
    }
    currentExchange = nullptr;
    // Closing at once while the client still sends would reset the connection
    // and could destroy the answer before the client reads it.
    shutdown(fd, SHUT_WR);
    stream.drain(clock_.now() + kLingerTime);
    slots_.give(&slot);
    close(fd);
  }

  App& app_;
  Listener listener_;
  const GatewayClock& clock_;
  std::mutex callLock_;
  // Calls waiting for callLock_: the preparing between calls gives way to them.
  std::atomic<int> callsWaiting_{0};
  BodyBudget bodyBudget_{{.maxBody = kMaxBodyBytes,
                          .largeBody = kLargeBody,
                          .largeTurns = kLargeBodyTurns,
                          .sharedBytes = kSharedBodyBytes,
                          .smallBody = kSmallBody,
                          .smallReserve = kSmallBodyReserve}};
  ConnectionSlots slots_{kMaxConnections};
};

}  // namespace

Status serveHTTP(App& app, const std::string& addr) {
  auto listener = listenTCP(addr);
  if (!listener.ok()) return listener.status();
  installMemoryReserve();
  // Never deleted: detached threads use it until the process ends.
  auto* gateway = new Gateway(app, std::move(*listener), steadyClock());
  try {
    std::thread([gateway] { gateway->prepareWhileIdle(); }).detach();
  } catch (const std::exception&) {
    // No thread to be had: the first searches make what they need.
  }
  return gateway->serve(addr);
}

Status serveListener(App& app, Listener listener, const std::string& addr,
                     const GatewayClock& clock) {
  installMemoryReserve();
  // Never deleted: detached connection threads use it until the process ends.
  auto* gateway = new Gateway(app, std::move(listener), clock);
  return gateway->serve(addr);
}

}  // namespace sorrel
