/*
 * A small blocking HTTP/1.1 client for a server on the loopback address. HttpConnection sends raw
 * bytes, and its reads share pending_, where fill appends whatever arrives and read cuts off one
 * response at a time. Bytes beyond a response stay there, so several can be read in turn from one
 * connection. Time limits are turned into a deadline on the steady clock, which holds across all
 * the waits of a call.
 */
#include "tests/e2e/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace sorrel::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Port and address go in network byte order: 8080 (0x1F90) is stored as the bytes 1F 90.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Gives a connected descriptor that the caller must close, or -1.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string text) {
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Binding to port 0 lets the system choose, and getsockname reads the choice back. The port is
// released before returning so that a server can bind it; it is not reserved.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Tries about every 20 ms. The successful connection is closed unused, so the server sees one that
// carries no request.
bool waitForPort(int port, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int fd = connectTo(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string requestText(const std::string& method, const std::string& path, int port,
                        const std::string& body, const std::vector<std::string>& extraHeaders) {
  std::string text =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& header : extraHeaders) text += header + "\r\n";
  // A POST without a body still states Content-Length: 0. Extra headers are passed without their
  // line ends.
  if (!body.empty() || method == "POST") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

HttpConnection::HttpConnection(int port) : fd_(connectTo(port)) {}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

// Blocks until everything is handed to the system. MSG_NOSIGNAL turns a closed peer into a false
// result instead of SIGPIPE.
bool HttpConnection::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Never waits: it stops when the socket buffer is full or on an error, and returns how many bytes
// were accepted.
size_t HttpConnection::sendNow(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Appends one batch of bytes. False means that time ran out, the peer closed or an error occurred.
// The time left is worked out anew on each turn, so interruptions do not extend it.
bool HttpConnection::fill(Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

// The status is filled in last, once the whole body is there. A response cut short returns early
// without it, though its headers may already be set.
HttpResponse HttpConnection::read(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  HttpResponse response;
  size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return response;
  }
  std::string head = pending_.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  size_t space = statusLine.find(' ');
  // In "HTTP/1.1 200 OK" atoi starts after the first space and stops at the next one, giving 200.
  int status = space == std::string::npos ? 0 : std::atoi(statusLine.c_str() + space + 1);
  size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t valueStart = line.find_first_not_of(' ', colon + 1);
      // Names are stored in lower case so lookups need not care about spelling; a repeated header
      // keeps its last value.
      response.headers[lower(line.substr(0, colon))] =
          valueStart == std::string::npos ? "" : line.substr(valueStart);
    }
    at = end + 2;
  }
  // The body is measured by Content-Length alone; without that header it is taken as empty.
  size_t length = 0;
  if (auto it = response.headers.find("content-length"); it != response.headers.end()) {
    length = std::stoul(it->second);
  }
  size_t bodyStart = headEnd + 4;
  while (pending_.size() - bodyStart < length) {
    if (!fill(deadline)) return response;
  }
  // Informational answers (100 Continue) come before the real one.
  if (status >= 100 && status < 200) {
    // Drops the informational head and reads on with only the time that is left.
    pending_.erase(0, bodyStart);
    return read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  response.body = pending_.substr(bodyStart, length);
  // Removes just this response, leaving the start of a following one for the next read.
  pending_.erase(0, bodyStart + length);
  response.status = status;
  return response;
}

// Bytes that arrive while waiting are thrown away, so a later read will not see them. A reset
// counts as closed, just like an orderly end.
bool HttpConnection::closedWithin(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// One request on its own connection, which is closed on return. A failed connect or send gives a
// default response.
HttpResponse httpExchange(int port, const std::string& request) {
  HttpConnection connection(port);
  if (!connection.connected() || !connection.send(request)) return {};
  return connection.read();
}

}  // namespace sorrel::testing
