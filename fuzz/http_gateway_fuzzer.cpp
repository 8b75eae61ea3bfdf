// Sends arbitrary bytes to the real HTTP gateway, one connection per input,
// on a loopback port of this process, against a new, empty workspace in a
// temporary directory. Every answer must be a well-formed response with a
// status the gateway gives (never 500, which would mean a handler threw), and
// the gateway must close the connection once the input has ended.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/scratch.h"
#include "server/http_gateway.h"
#include "server/http_listener.h"

namespace {

// Lives as long as the gateway, which never ends.
sorrel::App* gApp = nullptr;
int gPort = 0;

// How long the gateway may take to answer one input and close.
constexpr auto kAnswerLimit = std::chrono::seconds(20);

using sorrel::fuzz::die;

int connectToGateway() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(gPort));
  if (fd < 0) die("socket");
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    die("connect");
  }
  return fd;
}

// Sends the input while taking in the answers (a client that only sends
// could fill both directions and wait forever), then ends its side and reads
// until the gateway closes.
std::string exchange(std::string_view input) {
  int fd = connectToGateway();
  std::string answers;
  size_t sent = 0;
  bool sending = true;
  auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  for (;;) {
    if (sending && sent == input.size()) {
      shutdown(fd, SHUT_WR);
      sending = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) die("the gateway did not close the connection in time");
    if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) die("poll");
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The gateway closed early (it refused the request): the rest is moot.
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buffer[65536];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) answers.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answers;
}

bool startsResponse(std::string_view text) { return text.substr(0, 9) == "HTTP/1.1 "; }

// Every response: a status line the gateway gives, headers, and a body of its
// Content-Length (none when it has none, or when it answers HEAD).
void checkAnswers(std::string_view answers) {
  while (!answers.empty()) {
    if (!startsResponse(answers)) die("not a response", answers.substr(0, 200));
    int status = std::atoi(std::string(answers.substr(9, 3)).c_str());
    if (status < 100 || status > 599 || status == 500) die("bad status", answers.substr(0, 200));
    size_t headEnd = answers.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) die("response head does not end", answers);
    std::string head(answers.substr(0, headEnd + 2));
    size_t length = 0;
    size_t at = head.find("\r\nContent-Length: ");
    if (at != std::string::npos) length = std::strtoull(head.c_str() + at + 18, nullptr, 10);
    size_t withBody = headEnd + 4 + length;
    size_t withoutBody = headEnd + 4;
    if (withBody <= answers.size() &&
        (withBody == answers.size() || startsResponse(answers.substr(withBody)))) {
      answers.remove_prefix(withBody);
    } else if (withoutBody == answers.size() || startsResponse(answers.substr(withoutBody))) {
      answers.remove_prefix(withoutBody);
    } else {
      die("response body of another length", head);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gApp = sorrel::fuzz::openWorkspace(sorrel::fuzz::scratchDirectory("sorrel-fuzz-http"), false)
             .release();
  auto listener = sorrel::listenTCP("127.0.0.1:0");
  if (!listener.ok()) die("cannot listen", listener.message());
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(listener->fd, reinterpret_cast<sockaddr*>(&bound), &length);
  gPort = ntohs(bound.sin_port);
  std::thread([listener = *listener] {
    sorrel::Status s = sorrel::serveListener(*gApp, listener, "127.0.0.1:0");
    die("the gateway stopped", s.message());
  }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkAnswers(exchange(input));
  // The gateway is idle here: the connection of the last input has been
  // answered and closed.
  sorrel::fuzz::emptyWorkspace(*gApp);
  return 0;
}
