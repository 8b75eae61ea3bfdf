#include "server/http_gateway.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "format/json_text.h"
#include "server/http_connection.h"
#include "server/http_listener.h"
#include "server/http_rules.h"
#include "server/tool_registry.h"
#include "server/ui_pages.h"
#include "toolkit/tool_count.h"

namespace sorrel {

namespace {

constexpr size_t kMaxBodyBytes = 16 << 20;
constexpr auto kHeadTimeout = std::chrono::seconds(30);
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

bool declaresBody(const Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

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
      } catch (const std::system_error&) {
        close(fd);
        releaseSlot();
      }
    }
  }

 private:
  void answer(const Request& req, Response& res) {
    Exchange& exchange = *currentExchange;
    exchange.answered = true;
    bool bodyRead = route(req, res, exchange);
    if (!bodyRead && declaresBody(req)) {
      // The unread body would be taken for the next request.
      exchange.keepAlive = false;
    }
    if (!exchange.keepAlive && req.get_header_value("Connection") != "close") {
      res.set_header("Connection", "close");
    }
  }

  // Answers one request; true when its body was read.
  bool route(const Request& req, Response& res, Exchange& exchange) {
    // A web page may make the browser send requests here; they are refused
    // before anything runs.
    for (size_t i = 0; i < req.get_header_value_count("Origin"); ++i) {
      if (!isLocalOrigin(req.get_header_value("Origin", i))) {
        writePlainError(res, 403, "forbidden origin");
        return false;
      }
    }
    // A rebound DNS name would reach a loopback listener under a foreign Host.
    if (listener_.loopback) {
      for (size_t i = 0; i < req.get_header_value_count("Host"); ++i) {
        if (!isLocalHost(req.get_header_value("Host", i), listener_.host)) {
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
      call(req, res, exchange);
      return true;
    }
    writePlainError(res, 404, "404 page not found");
    return false;
  }

  void call(const Request& req, Response& res, Exchange& exchange) {
    ConnectionStream::Body body = exchange.stream->readBody(req, kMaxBodyBytes);
    if (body.status != 200) {
      exchange.keepAlive = false;
      writePlainError(res, body.status, body.error);
      return;
    }
    auto request = readCallRequest(body.data);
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
    for (size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
      exchange = Exchange{&stream};
      stream.beginRequest(Clock::now() + kHeadTimeout);
      bool last = served + 1 == kMaxRequestsPerConnection;
      bool clientCloses = false;
      bool written = process_request(stream, last, clientCloses, nullptr);
      if (!written || clientCloses || !exchange.answered || !exchange.keepAlive) break;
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
  std::mutex slotsLock_;
  std::condition_variable slotFreed_;
  size_t open_ = 0;
};

}  // namespace

Status serveHTTP(App& app, const std::string& addr) {
  auto listener = listenTCP(addr);
  if (!listener.ok()) return listener.status();
  // Never deleted: detached connection threads use it until the process ends.
  auto* gateway = new Gateway(app, std::move(*listener));
  return gateway->serve(addr);
}

}  // namespace sorrel
