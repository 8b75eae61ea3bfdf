#include "server/json_rpc.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "format/json_scan.h"
#include "format/json_text.h"
#include "format/unicode.h"
#include "format/version.h"
#include "server/call_request.h"
#include "server/tool_registry.h"

namespace sorrel {

namespace {

constexpr size_t kInitialBuffer = 64 * 1024;
constexpr size_t kMaxBuffer = 1024 * 1024;

// Reads an optional text member; a value of another type is an error.
Status textMember(Value& object, std::string_view name, std::string& out) {
  const Value* v = memberIgnoringCase(object, name);
  if (v == nullptr || v->is_null()) return Status::OK();
  if (!v->is_string()) return fail("cannot read " + std::string(name) + ": not a string");
  out = v->get<std::string>();
  return Status::OK();
}

Value errorReply(const Value& id, int code, std::string message) {
  return {
      {"error", {{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

Value resultReply(const Value& id, Value result) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// The protocol versions whose messages sorrel's answers fit.
bool speaks(std::string_view version) {
  return version == "2024-11-05" || version == "2025-03-26" || version == "2025-06-18";
}

// Without typed tools, the answer is the same whatever the client asks for.
Value initializeResult(const App& app, RPCSession& session, Value* params) {
  std::string version = kProtocolVersion;
  if (app.typedTools && params != nullptr && params->is_object()) {
    const Value* asked = memberIgnoringCase(*params, "protocolVersion");
    if (asked != nullptr && asked->is_string() && speaks(asked->get_ref<const std::string&>())) {
      version = asked->get<std::string>();
    }
  }
  if (app.typedTools) session.protocolVersion = version;
  return {{"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"protocolVersion", version},
          {"serverInfo", {{"name", "sorrel-local"}, {"version", kStateVersion}}}};
}

Value textContent(std::string text) {
  Value content = Value::array();
  content.push_back({{"text", std::move(text)}, {"type", "text"}});
  return content;
}

// A tools/call. A request that cannot be read, or names no tool, is a
// protocol error. A tool's own failure is one too, unless typed tools are on:
// then it is a result marked isError, so that the model reads why.
// `ready`, when given, is waited for before the tool runs; its failure is
// put in `ended`, and the session ends with it unanswered.
Value callReply(App& app, const RPCSession& session, const Value& id, Value* params,
                const std::function<Status()>& ready, Status* ended) {
  Value none;
  auto request = readCallRequest(params != nullptr ? *params : none, "params");
  if (!request.ok()) return errorReply(id, -32000, request.message());
  if (ready) {
    *ended = ready();
    if (!ended->ok()) return Value();
  }
  auto result = callTool(app, request->name, &request->arguments);
  if (!result.ok()) {
    if (!app.typedTools || findTool(app.compatTools, request->name) == nullptr) {
      return errorReply(id, -32000, result.message());
    }
    return resultReply(id, {{"content", textContent(result.message())}, {"isError", true}});
  }
  Value reply = {{"content", textContent(toIndentedJSON(*result))}};
  if (app.typedTools && session.protocolVersion == "2025-06-18") {
    // Structured content is an object; any other result (no tool gives
    // one today) is given under "result".
    reply["structuredContent"] =
        result->is_object() ? std::move(*result) : Value{{"result", std::move(*result)}};
  }
  return resultReply(id, std::move(reply));
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("write output: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

// The workspace's objects, loaded on a thread of their own while the session
// answers what needs none of them. Until done() the loading thread alone
// touches the App's workspace.
class Loading {
 public:
  explicit Loading(App& app)
      : wake_(eventfd(0, EFD_CLOEXEC)), thread_([this, &app] {
          try {
            result_ = app.loadObjects();
          } catch (...) {
            failure_ = std::current_exception();
          }
          done_.store(true, std::memory_order_release);
          uint64_t one = 1;
          if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
        }) {}
  Loading(const Loading&) = delete;
  Loading& operator=(const Loading&) = delete;
  ~Loading() {
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) close(wake_);
  }

  bool done() const { return done_.load(std::memory_order_acquire); }
  // Readable once the load is done; -1 when none could be made (then the
  // session waits for the load before it reads input).
  int wakeFd() const { return wake_; }

  // Waits for the load; what it failed with, if it did. A load cut short by
  // an exception (memory ran out) ends here as it would have on this thread.
  Status wait() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return result_;
  }

 private:
  int wake_;
  Status result_;
  std::exception_ptr failure_;
  std::atomic<bool> done_{false};
  // Started last: it writes the members above.
  std::thread thread_;
};

// Lines of a file descriptor, in a buffer that starts at 64 KiB and doubles up to 1 MiB.
class LineReader {
 public:
  // `idle`, while no input waits, is called again and again until it
  // returns false; each call should be short, as input is looked for between.
  // `loading`, when given, is waited on beside the input: once it is done,
  // its failure ends the reading, and otherwise idle work may begin.
  LineReader(int fd, std::function<bool()> idle, Loading* loading = nullptr)
      : fd_(fd), buffer_(kInitialBuffer), idle_(std::move(idle)), loading_(loading) {}

  // The next line without its newline (and a carriage return before it), or
  // nothing at the end of input.
  Result<std::optional<std::string_view>> next() {
    for (;;) {
      char* data = buffer_.data();
      void* newline = std::memchr(data + scanned_, '\n', end_ - scanned_);
      if (newline != nullptr) {
        size_t at = static_cast<size_t>(static_cast<char*>(newline) - data);
        std::string_view line(data + begin_, at - begin_);
        begin_ = scanned_ = at + 1;
        return std::optional<std::string_view>(dropCR(line));
      }
      scanned_ = end_;
      if (eof_) {
        if (begin_ == end_) return std::optional<std::string_view>();
        std::string_view line(data + begin_, end_ - begin_);
        begin_ = scanned_ = end_;
        return std::optional<std::string_view>(dropCR(line));
      }
      Status s = fill();
      if (!s.ok()) return Error{s.message()};
    }
  }

 private:
  static std::string_view dropCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  Status fill() {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scanned_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_.size()) {
      if (buffer_.size() >= kMaxBuffer) return fail("read input: line too long");
      buffer_.resize(std::min(buffer_.size() * 2, kMaxBuffer));
    }
    if (loading_ != nullptr) {
      Status s = loading_->done() ? loading_->wait() : waitForInputOrLoad();
      if (!s.ok()) return s;
      if (loading_->done()) loading_ = nullptr;
    }
    if (idle_) {
      while (!inputWaits() && idle_()) {
      }
    }
    for (;;) {
      ssize_t n = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::string("read input: ") + std::strerror(errno));
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
      return Status::OK();
    }
  }

  bool inputWaits() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
  }

  // Until input waits or the load is done; a failed load is the error.
  Status waitForInputOrLoad() {
    if (loading_->wakeFd() < 0) return loading_->wait();
    pollfd p[2] = {{fd_, POLLIN, 0}, {loading_->wakeFd(), POLLIN, 0}};
    for (;;) {
      int n = poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Input that cannot be polled is left to read() to report.
      if (n < 0 || p[0].revents != 0) return Status::OK();
      if (p[1].revents != 0) return loading_->wait();
    }
  }

  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
  std::function<bool()> idle_;
  Loading* loading_;
};

}  // namespace

Value rawID(std::string_view text) {
  if (text.empty()) return nullptr;
  auto parsed = parseJSON(text);
  return parsed.ok() ? std::move(*parsed) : Value(nullptr);
}

namespace {

// handleRPC, waiting for `ready` (when given) before a tool runs; its failure
// is put in `ended`, and nothing is answered.
std::optional<Value> answer(App& app, RPCSession& session, std::string_view line,
                            const std::function<Status()>& ready, Status* ended) {
  auto parsed = parseScannedJSON(line, scanJSON(line, JSONExtent::kWhole));
  if (!parsed.ok()) return errorReply(nullptr, -32700, parsed.message());
  Value& request = *parsed;
  if (!request.is_null() && !request.is_object()) {
    return errorReply(nullptr, -32700, "cannot read request: not a JSON object");
  }
  std::string jsonrpc, method;
  Value id = nullptr;
  Value* params = nullptr;
  if (request.is_object()) {
    Status s = textMember(request, "jsonrpc", jsonrpc);
    if (s.ok()) s = textMember(request, "method", method);
    if (!s.ok()) return errorReply(nullptr, -32700, s.message());
    if (const Value* v = memberIgnoringCase(request, "id")) id = *v;
    params = memberIgnoringCase(request, "params");
  }

  if (id.is_null() && method.rfind("notifications/", 0) == 0) return std::nullopt;

  if (method == "ping") return resultReply(id, Value::object());
  if (method == "initialize") return resultReply(id, initializeResult(app, session, params));
  if (method == "tools/list") return resultReply(id, {{"tools", toolList(app)}});
  if (method == "tools/call") {
    Value reply = callReply(app, session, id, params, ready, ended);
    if (!ended->ok()) return std::nullopt;
    return reply;
  }
  return errorReply(id, -32000, "unknown method: " + method);
}

Status serve(App& app, int inFd, int outFd, Loading* loading) {
  // While the host is silent, what the first searches would make is made.
  LineReader reader(
      inFd,
      [&app, loading] {
        if (loading != nullptr && !loading->done()) return false;
        try {
          return app.prepareWhileIdle();
        } catch (const std::bad_alloc&) {
          return false;  // left for the first search, which reports it
        }
      },
      loading);
  std::function<Status()> ready;
  if (loading != nullptr) ready = [loading] { return loading->wait(); };
  RPCSession session;
  std::string out;
  for (;;) {
    auto line = reader.next();
    if (!line.ok()) return Error{line.message()};
    // The end of input ends the session once the load has ended too, with
    // its failure if it failed.
    if (!line->has_value()) return ready ? ready() : Status::OK();
    std::string_view trimmed = trimSpace(**line);
    if (trimmed.empty()) continue;
    Status ended;
    std::optional<Value> reply = answer(app, session, trimmed, ready, &ended);
    if (!ended.ok()) return ended;
    if (!reply) continue;
    out.clear();
    appendJSON(out, *reply);
    out.push_back('\n');
    Status s = writeAll(outFd, out);
    if (!s.ok()) return s;
  }
}

}  // namespace

std::optional<Value> handleRPC(App& app, RPCSession& session, std::string_view line) {
  // Without a load to wait for, nothing ends the session.
  Status ended;
  return answer(app, session, line, nullptr, &ended);
}

std::optional<Value> handleRPC(App& app, std::string_view line) {
  RPCSession session;
  return handleRPC(app, session, line);
}

Status serveJSONRPC(App& app, int inFd, int outFd) { return serve(app, inFd, outFd, nullptr); }

Status serveJSONRPCWhileLoading(App& app, int inFd, int outFd) {
  Loading loading(app);
  return serve(app, inFd, outFd, &loading);
}

}  // namespace sorrel
