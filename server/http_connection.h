// One accepted HTTP connection of the gateway, as the stream cpp-httplib reads
// requests from and writes responses to.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>

#include "server/gateway_clock.h"
#include "server/http_rules.h"

namespace sorrel {

// How long the gateway waits for a client that sends or takes nothing.
inline constexpr auto kIdleTimeout = std::chrono::seconds(30);

// The most header lines a request head may hold.
inline constexpr size_t kMaxHeaderLines = 100;

// Told when a connection begins to wait for its next request with no byte of
// it received yet, and when that request's first bytes arrive (or the wait
// ends otherwise). A connection that
// waits so holds nothing but its slot, and the gateway may close it to make
// room for another.
class IdleWatch {
 public:
  virtual ~IdleWatch() = default;
  virtual void waitingIdle() = 0;
  // False when the connection was closed while it waited: the bytes that
  // arrived meanwhile are dropped and the connection ends.
  virtual bool requestStarted() = 0;
};

// Makes room for a request body's bytes before they are read; the gateway
// bounds this way what the bodies being read hold in all. Its calls may wait.
class BodyRoom {
 public:
  virtual ~BodyRoom() = default;
  // Called before the body grows past the room granted so far (none at
  // first) to `needed` bytes; `lengthKnown` when `needed` is the body's whole
  // declared length. Returns the room granted now, at least `needed`.
  virtual size_t makeRoom(size_t needed, bool lengthKnown) = 0;
  // The body of unknown length ended at `size` bytes; room granted beyond
  // that may be given back.
  virtual void bodyEnded(size_t size) = 0;
};

// The stream takes over what the library leaves to fixed per-read timeouts:
// - a request head must be complete by a deadline, however slowly its bytes
//   trickle in; after it, reads fail;
// - the library sees only the head of each request and reads end there; the
//   gateway reads a body itself (readBody), only where it wants one, with a
//   size limit and a deadline;
// - the header fields the gateway judges (Host, Origin and the body's
//   framing) are taken from the raw lines as they pass (head()); a head with
//   more than kMaxHeaderLines header lines ends for the library at that line;
// - the request headers "Range" and "Accept-Encoding" are withheld from the
//   library, so every response goes out as the gateway wrote it: whole and
//   uncompressed;
// - a request method the library does not know is handed on as OPTIONS, as
//   the gateway treats every method but POST alike.
// Bytes after a request stay buffered for the next one on the connection.
class ConnectionStream final : public httplib::Stream {
 public:
  // `fd` is a connected non-blocking socket; the stream does not close it.
  // Deadlines are read on `clock`; `watch`, when given, is told when the
  // connection waits idle.
  explicit ConnectionStream(int fd, const GatewayClock& clock = steadyClock(),
                            IdleWatch* watch = nullptr)
      : fd_(fd), clock_(clock), watch_(watch) {}

  // Starts reading the next request, whose head must be complete by `deadline`.
  void beginRequest(Clock::time_point deadline);

  // The judged header fields of the current request's head, once the library
  // has read it.
  const HeadFields& head() const { return head_; }
  // Whether the head has more than kMaxHeaderLines header lines; the library
  // saw only the first of them.
  bool tooManyHeaderLines() const { return tooManyHeaderLines_; }
  // When the current request's head was complete.
  Clock::time_point headEnded() const { return headEnded_; }

  // The outcome of reading a request body.
  struct Body {
    // 200 when the body was read; else the status to answer (400, 408 or 413).
    int status = 200;
    std::string error;
    std::string data;
  };

  // Reads the body as `framing` describes it (which must be clear). A body
  // over `limit` bytes is refused with 413 without reading the rest. A body
  // not complete by `deadline`, or one whose client sends nothing for
  // kIdleTimeout, gets 408. Before the body holds more bytes than `room`
  // granted, the stream asks it for more. While `room` keeps the body
  // waiting, the client cannot send (its bytes stay in the socket), so the
  // time waited is not the client's: `deadline` moves back by it. Call once,
  // after the head.
  Body readBody(const BodyFraming& framing, size_t limit, Clock::time_point deadline,
                BodyRoom* room = nullptr);

  // Waits until the peer has closed its side, but no longer than `deadline`,
  // discarding what it still sends.
  void drain(Clock::time_point deadline);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  // Writes everything, waiting up to kIdleTimeout each time the peer takes nothing.
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return fd_; }

 private:
  enum class LineResult { kLine, kEnd, kFailed };

  // Waits for bytes until `deadline` and appends them to the buffer. Returns
  // how many arrived, 0 at the end of input, -1 on timeout (timedOut_ set) or
  // error. When `idle`, the watch is told before the stream waits.
  ssize_t fill(Clock::time_point deadline, bool idle = false);
  // Waits for body bytes until kIdleTimeout from now, or the body's deadline
  // if sooner.
  ssize_t fillBody();
  // The next line of the head, with its line feed.
  LineResult nextHeadLine(std::string& line);
  // The next line of a chunked body, without its line ending.
  bool nextBodyLine(std::string& line);
  // Moves the next `count` bytes of the body to the end of `out`, through the
  // small read buffer, so a large body is held once.
  bool takeBody(std::string& out, size_t count);
  // Asks the body's room for `needed` bytes when it has granted fewer.
  void makeRoom(size_t needed, bool lengthKnown);
  Body readChunked(size_t limit);
  // The outcome of a body that stopped arriving: timed out or ended early.
  Body bodyCut() const;
  size_t available() const { return buffer_.size() - start_; }

  int fd_;
  const GatewayClock& clock_;
  IdleWatch* watch_;
  std::string buffer_;
  size_t start_ = 0;

  enum class Phase { kHead, kAfterHead };
  Phase phase_ = Phase::kAfterHead;
  Clock::time_point headDeadline_;
  Clock::time_point headEnded_;
  size_t headBytes_ = 0;
  int headLines_ = 0;
  HeadFields head_;
  bool tooManyHeaderLines_ = false;
  bool timedOut_ = false;
  // The body being read: its deadline, and the room granted for it.
  Clock::time_point bodyDeadline_;
  BodyRoom* room_ = nullptr;
  size_t roomGranted_ = 0;
  // The head line being handed to the library, and how much of it went out.
  std::string line_;
  size_t linePos_ = 0;
  bool lineEndsHead_ = false;
};

}  // namespace sorrel
