/*
 * Serves one socket to two readers in turn: the HTTP library pulls the request head through read,
 * and the gateway then takes the body through readBody. Both draw on one buffer, where start_
 * marks the first unread byte, so body bytes that arrive with the head are not lost. fill alone
 * receives into it, waiting up to a deadline. Once a head has ended, read returns 0 until
 * beginRequest opens the next one. Body reading asks a BodyRoom, if given one, for space before it
 * takes the bytes.
 */
#include "server/http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace sorrel {

namespace {

// A head this large is not a request of any client of ours.
constexpr size_t kMaxHeadBytes = 1 << 20;
constexpr size_t kMaxChunkLine = 4096;

// Waits until the socket is ready for `events`; false on timeout or error.
bool waitFor(int fd, short events, const GatewayClock& clock, Clock::time_point deadline) {
  // The clock may allow a shorter wait than the whole way, so an empty poll ends the loop only
  // when the wait was already 0; otherwise the time is read again. Even past the deadline poll
  // runs once, so input that is already there still counts.
  for (;;) {
    int timeout = clock.waitMilliseconds(deadline);
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n == 0 && timeout == 0) return false;
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Headers the library would act on to change a response: byte ranges and
// content coding. The gateway answers whole, uncompressed bodies.
bool isWithheldHeader(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = trimBlanks(line.substr(0, colon));
  return equalsIgnoringCase(name, "Range") || equalsIgnoringCase(name, "Accept-Encoding");
}

// The library refuses request methods outside a fixed list. The gateway treats
// every method but POST alike, so another well-formed method is handed on as
// OPTIONS, one the library knows.
void mapUnknownMethod(std::string& requestLine) {
  static const char* const kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                       "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  size_t space = requestLine.find(' ');
  if (space == 0 || space == std::string::npos) return;
  std::string_view method(requestLine.data(), space);
  for (const char* known : kKnown) {
    if (method == known) return;
  }
  // PROPFIND /x becomes OPTIONS /x. A method with a character outside the token set stays as it
  // is, for the library to judge.
  for (char c : method) {
    bool token = std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return;
  }
  requestLine.replace(0, space, "OPTIONS");
}

// Sets out only on success. At most 15 digits, or 60 bits, fit a 64-bit size_t without overflow;
// "1A" gives 1 * 16 + 10 = 26.
bool parseHex(std::string_view text, size_t& out) {
  if (text.empty() || text.size() > 15) return false;
  size_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<size_t>(digit);
  }
  out = value;
  return true;
}

void addressText(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

ConnectionStream::Body badBody(int status, std::string error) {
  ConnectionStream::Body body;
  body.status = status;
  body.error = std::move(error);
  return body;
}

}  // namespace

// Leaves buffer_ and start_ alone: bytes received beyond the previous request already belong to
// this one.
void ConnectionStream::beginRequest(Clock::time_point deadline) {
  phase_ = Phase::kHead;
  headDeadline_ = deadline;
  headBytes_ = 0;
  headLines_ = 0;
  head_ = HeadFields();
  tooManyHeaderLines_ = false;
  line_.clear();
  linePos_ = 0;
  lineEndsHead_ = false;
}

ssize_t ConnectionStream::fill(Clock::time_point deadline, bool idle) {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 65536) {
    // Erasing moves the unread tail down, so it waits until more than 64 KiB are used up.
    // Positions in buffer_ shift; callers search again from start_ after a fill.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  char chunk[16384];
  for (;;) {
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n >= 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return n;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // Reported only after recv has found nothing, and once per fill, so a connection with input at
    // hand is not listed as idle.
    if (idle) {
      watch_->waitingIdle();
      idle = false;
    }
    if (!waitFor(fd_, POLLIN, clock_, deadline)) {
      timedOut_ = clock_.now() >= deadline;
      return -1;
    }
  }
}

ConnectionStream::LineResult ConnectionStream::nextHeadLine(std::string& line) {
  for (;;) {
    size_t end = buffer_.find('\n', start_);
    if (end != std::string::npos) {
      size_t length = end + 1 - start_;
      headBytes_ += length;
      if (headBytes_ > kMaxHeadBytes) return LineResult::kFailed;
      line.assign(buffer_, start_, length);
      start_ = end + 1;
      return LineResult::kLine;
    }
    // Without a line end, all that is buffered belongs to this line and counts already. An endless
    // line thus cannot grow the buffer past the limit by more than one receive.
    if (headBytes_ + available() > kMaxHeadBytes) return LineResult::kFailed;
    // Nothing of the request yet: the connection is idle while it waits.
    bool idle = watch_ != nullptr && headBytes_ == 0 && available() == 0;
    ssize_t n = fill(headDeadline_, idle);
    // Asked whatever fill returned, as this also takes the connection out of the idle ones. False
    // means its slot was given up during the wait, so the connection ends here even if bytes came
    // in.
    if (idle && !watch_->requestStarted()) return LineResult::kEnd;
    if (n < 0) return LineResult::kFailed;
    if (n == 0) {
      if (available() == 0) return LineResult::kEnd;
      // The peer ended in the middle of a line: hand over what there is.
      line.assign(buffer_, start_);
      start_ = buffer_.size();
      return LineResult::kLine;
    }
  }
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  // Past the head the library gets nothing: bodies are the gateway's to read.
  if (phase_ != Phase::kHead) return 0;
  // A withheld header leaves line_ empty with linePos_ 0, so the loop goes straight on to the next
  // line.
  while (linePos_ == line_.size()) {
    LineResult got = nextHeadLine(line_);
    if (got == LineResult::kEnd) return 0;
    if (got == LineResult::kFailed) return -1;
    linePos_ = 0;
    // The first line is the request line; a later line that is only CRLF ends the head.
    if (headLines_++ == 0) {
      mapUnknownMethod(line_);
    } else if (line_ == "\r\n") {
      lineEndsHead_ = true;
    } else if (head_.lines == kMaxHeaderLines) {
      // One line too many: the head ends here for the library, and the
      // gateway refuses the request without reading further.
      tooManyHeaderLines_ = true;
      line_ = "\r\n";
      lineEndsHead_ = true;
    } else {
      noteHeaderLine(head_, line_);
      if (isWithheldHeader(line_)) line_.clear();
    }
  }
  size_t n = std::min(size, line_.size() - linePos_);
  std::memcpy(ptr, line_.data() + linePos_, n);
  linePos_ += n;
  // The library may take a line in pieces. The phase changes only when the last byte is out, or
  // the library would miss the end of the head.
  if (lineEndsHead_ && linePos_ == line_.size()) {
    phase_ = Phase::kAfterHead;
    headEnded_ = clock_.now();
  }
  return static_cast<ssize_t>(n);
}

// A peer that stalls for kIdleTimeout is cut off even when the body as a whole has time left; fill
// then sets timedOut_, so a stall counts as a timeout as well.
ssize_t ConnectionStream::fillBody() {
  return fill(std::min(bodyDeadline_, clock_.now() + kIdleTimeout));
}

bool ConnectionStream::nextBodyLine(std::string& line) {
  for (;;) {
    size_t end = buffer_.find('\n', start_);
    if (end != std::string::npos) {
      if (end - start_ > kMaxChunkLine) return false;
      line.assign(buffer_, start_, end - start_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start_ = end + 1;
      return true;
    }
    if (available() > kMaxChunkLine) return false;
    if (fillBody() <= 0) return false;
  }
}

// Uses up buffered bytes before receiving more, and takes no more than count: what follows, such
// as a chunk's line end or the next request, stays in the buffer.
bool ConnectionStream::takeBody(std::string& out, size_t count) {
  while (count > 0) {
    if (available() == 0 && fillBody() <= 0) return false;
    size_t take = std::min(count, available());
    out.append(buffer_, start_, take);
    start_ += take;
    count -= take;
  }
  return true;
}

ConnectionStream::Body ConnectionStream::bodyCut() const {
  return timedOut_ ? badBody(408, "request body timed out")
                   : badBody(400, "request body ended early");
}

void ConnectionStream::makeRoom(size_t needed, bool lengthKnown) {
  if (room_ == nullptr || needed <= roomGranted_) return;
  Clock::time_point asked = clock_.now();
  roomGranted_ = room_->makeRoom(needed, lengthKnown);
  // Waiting for room is not the client's delay, so the deadline moves by as long: due at 10 s,
  // asked at 2 s and granted at 7 s, it becomes 15 s.
  bodyDeadline_ += clock_.now() - asked;
}

ConnectionStream::Body ConnectionStream::readBody(const BodyFraming& framing, size_t limit,
                                                  Clock::time_point deadline, BodyRoom* room) {
  timedOut_ = false;
  bodyDeadline_ = deadline;
  room_ = room;
  roomGranted_ = 0;
  if (framing.kind == BodyFraming::Kind::kChunked) return readChunked(limit);
  Body body;
  if (framing.kind == BodyFraming::Kind::kNone) return body;
  // Refused on the announced length, before any room is taken or waited for.
  if (framing.length > limit) return badBody(413, "request body too large");
  makeRoom(framing.length, true);
  body.data.reserve(framing.length);
  if (!takeBody(body.data, framing.length)) return bodyCut();
  return body;
}

ConnectionStream::Body ConnectionStream::readChunked(size_t limit) {
  // A line can also fail because time ran out; that is answered with 408, not as malformed input.
  auto malformed = [this] {
    return timedOut_ ? bodyCut() : badBody(400, "malformed chunked request body");
  };
  Body body;
  std::string line;
  for (;;) {
    if (!nextBodyLine(line)) return malformed();
    // Chunk extensions after a semicolon are dropped: "1a;x=y" is read as 1a, 26 bytes.
    std::string_view sizeText = trimBlanks(std::string_view(line).substr(0, line.find(';')));
    size_t size = 0;
    if (!parseHex(sizeText, size)) return malformed();
    if (size == 0) break;
    if (size > limit || body.data.size() + size > limit) {
      return badBody(413, "request body too large");
    }
    makeRoom(body.data.size() + size, false);
    // The body grows into the room at once: a string that doubled as it grew
    // would hold its old and new buffers together, half as much again.
    if (room_ != nullptr && roomGranted_ > body.data.capacity()) body.data.reserve(roomGranted_);
    if (!takeBody(body.data, size)) return bodyCut();
    // Chunk data must be followed by an empty line; anything else means size and data disagree.
    if (!nextBodyLine(line) || !line.empty()) return malformed();
  }
  // Trailer fields, up to the empty line that ends the message, are ignored.
  for (;;) {
    if (!nextBodyLine(line)) return malformed();
    if (line.empty()) break;
  }
  // The body cannot grow any more, so room granted beyond its size can go back to others.
  if (room_ != nullptr) room_->bodyEnded(body.data.size());
  return body;
}

void ConnectionStream::drain(Clock::time_point deadline) {
  buffer_.clear();
  start_ = 0;
  // Clearing after each fill keeps memory flat however much the peer sends. The loop ends when the
  // peer does, on an error or at the deadline.
  while (fill(deadline) > 0) {
    buffer_.clear();
    start_ = 0;
  }
}

bool ConnectionStream::is_readable() const {
  if (available() > 0) return true;
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

bool ConnectionStream::is_writable() const {
  pollfd p{fd_, POLLOUT, 0};
  return poll(&p, 1, 0) > 0;
}

// Sends everything or returns -1, though part may be out by then. Each wait gets a fresh
// kIdleTimeout, so a slow reader that keeps taking bytes is not cut off.
ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a closed peer into an error here; SIGPIPE would by default end the
    // process.
    ssize_t n = send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        waitFor(fd_, POLLOUT, clock_, clock_.now() + kIdleTimeout)) {
      continue;
    }
    return -1;
  }
  return static_cast<ssize_t>(size);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    addressText(address, ip, port);
  }
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    addressText(address, ip, port);
  }
}

}  // namespace sorrel
