#include "server/http_gateway.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "format/json_scan.h"
#include "format/json_text.h"
#include "server/call_request.h"
#include "server/http_connection.h"
#include "server/http_listener.h"
#include "server/http_rules.h"
#include "server/memory_reserve.h"
#include "server/tool_registry.h"
#include "server/ui_pages.h"
#include "toolkit/tool_count.h"

namespace sorrel {

namespace {

constexpr size_t kMaxBodyBytes = 16 << 20;
// A call request with more values than this is refused before it is parsed:
// parsing costs memory by the value, far more than the text's bytes.
constexpr size_t kMaxBodyValues = 1'000'000;
// Bodies over this size are parsed a few at a time (kLargeBodyTurns).
constexpr size_t kLargeBody = 1 << 20;
constexpr size_t kLargeBodyTurns = 2;
constexpr auto kHeadTimeout = std::chrono::seconds(30);
// From the end of the head; a client that trickles its body loses the connection.
constexpr auto kBodyTimeout = std::chrono::seconds(60);
// How long a closing connection may still send before it is cut off.
constexpr auto kLingerTime = std::chrono::seconds(1);
// Connections served at once; further clients wait in the listen queue.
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

// Lets at most `count` holders in at a time; the others wait, in the order
// they asked.
class Turns {
 public:
  explicit Turns(size_t count) : count_(count) {}

  void take() {
    std::unique_lock<std::mutex> lock(lock_);
    uint64_t ticket = nextTicket_++;
    changed_.wait(lock, [&] { return ticket == admitted_ && holders_ < count_; });
    ++admitted_;
    ++holders_;
    // The next ticket may be let in as well.
    changed_.notify_all();
  }

  void give() {
    std::lock_guard<std::mutex> lock(lock_);
    --holders_;
    changed_.notify_all();
  }

 private:
  const size_t count_;
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t nextTicket_ = 0;
  uint64_t admitted_ = 0;
  size_t holders_ = 0;
};

// Holds one turn, when asked to, for as long as it lives.
class Turn {
 public:
  Turn(Turns& turns, bool needed) : turns_(needed ? &turns : nullptr) {
    if (turns_ != nullptr) turns_->take();
  }
  ~Turn() {
    if (turns_ != nullptr) turns_->give();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  Turns* turns_;
};

class Gateway : public httplib::Server {
 public:
  Gateway(App& app, Listener listener) : app_(app), listener_(std::move(listener)) {
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kHeadTimeout).count());
    set_keep_alive_max_count(kMaxRequestsPerConnection);
    // Every request is answered here, before the library would read a body.
    set_pre_routing_handler([this](const Request& req, Response& res) {
      answer(req, res);
      return HandlerResponse::Handled;
    });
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
      waitForSlot();
      try {
        std::thread([this, fd] {
          serveConnection(fd);
          releaseSlot();
        }).detach();
      } catch (const std::exception&) {
        // No thread to be had (out of threads or memory): this client is refused.
        close(fd);
        releaseSlot();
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
                       {"tool_count", int64_t{toolCount(app_.compatTools)}},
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
    ConnectionStream::Body body =
        stream.readBody(framing, kMaxBodyBytes, stream.headEnded() + kBodyTimeout);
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
    // Parsed values cost many times their text: large bodies take turns,
    // from parsing until the call is answered and its values are freed.
    Turn turn(largeBodyTurns_, body.data.size() > kLargeBody);
    auto request = readCallBody(body.data, scan);
    std::string().swap(body.data);
    if (!request.ok()) {
      writePlainError(res, 400, request.message());
      return;
    }
    Result<Value> result = [&] {
      // The App has no lock of its own: tool calls take turns here.
      std::lock_guard<std::mutex> lock(callLock_);
      return callTool(app_, request->name, &request->arguments);
    }();
    if (!result.ok()) {
      writeJSONStatus(res, 400, {{"error", result.message()}});
      return;
    }
    writeJSONStatus(res, 200, *result);
  }

  void serveConnection(int fd) {
    ConnectionStream stream(fd);
    Exchange exchange;
    currentExchange = &exchange;
    try {
      for (size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
        exchange = Exchange{&stream};
        stream.beginRequest(Clock::now() + kHeadTimeout);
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
    stream.drain(Clock::now() + kLingerTime);
    close(fd);
  }

  void waitForSlot() {
    std::unique_lock<std::mutex> lock(slotsLock_);
    slotFreed_.wait(lock, [this] { return open_ < kMaxConnections; });
    ++open_;
  }

  void releaseSlot() {
    std::lock_guard<std::mutex> lock(slotsLock_);
    --open_;
    slotFreed_.notify_one();
  }

  App& app_;
  Listener listener_;
  std::mutex callLock_;
  Turns largeBodyTurns_{kLargeBodyTurns};
  std::mutex slotsLock_;
  std::condition_variable slotFreed_;
  size_t open_ = 0;
};

}  // namespace

Status serveHTTP(App& app, const std::string& addr) {
  auto listener = listenTCP(addr);
  if (!listener.ok()) return listener.status();
  return serveListener(app, std::move(*listener), addr);
}

Status serveListener(App& app, Listener listener, const std::string& addr) {
  installMemoryReserve();
  // Never deleted: detached connection threads use it until the process ends.
  auto* gateway = new Gateway(app, std::move(listener));
  return gateway->serve(addr);
}

}  // namespace sorrel
