/*
 * Turns an address text such as "localhost:80" into a listening TCP socket. listenTCP splits the
 * text, resolves the host, orders the addresses found and tries them in turn until one both binds
 * and listens. Failures travel back as values, and listenTCP puts its "listen tcp" prefix on them
 * in one place. On success the descriptor belongs to the caller, since Listener has no destructor
 * to close it.
 */
#include "server/http_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace sorrel {

namespace {

bool isLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

// Binds and listens on one address; the error names the failing step.
Result<int> bindAndListen(const addrinfo& info, bool dualStack) {
  int fd = socket(info.ai_family, info.ai_socktype | SOCK_CLOEXEC, info.ai_protocol);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  int on = 1, off = 0;
  // A restarted gateway can take its port back while old connections linger.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // This has to come before bind, as the option cannot be changed on a bound socket. Its result is
  // ignored, so a system that refuses it still gets a listening IPv6 socket.
  if (dualStack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (bind(fd, info.ai_addr, info.ai_addrlen) != 0) {
    // The text is built before close, which may overwrite errno.
    std::string why = std::string("bind: ") + std::strerror(errno);
    close(fd);
    return fail(why);
  }
  if (listen(fd, SOMAXCONN) != 0) {
    std::string why = std::string("listen: ") + std::strerror(errno);
    close(fd);
    return fail(why);
  }
  return fd;
}

std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// For "[::1]:80" the bracket closes at 4, so host is "::1" and port "80". A failure can leave
// `host` already changed, so read the outputs only after an OK status.
Status splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 == addr.size() || addr[close + 1] != ':') {
      return fail("missing port in address");
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    return Status::OK();
  }
  // The last colon splits, so "::1:80" gives the host "::1", whose own colons then get it refused.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  host = addr.substr(0, colon);
  if (host.find(':') != std::string::npos) return fail("too many colons in address");
  if (host.find_first_of("[]") != std::string::npos) return fail("unexpected '[' in address");
  port = addr.substr(colon + 1);
  return Status::OK();
}

Result<Listener> listenTCP(const std::string& addr) {
  auto failure = [&addr](const std::string& why) {
    return fail("listen tcp " + addr + ": " + why);
  };
  std::string host, port;
  Status s = splitHostPort(addr, host, port);
  if (!s.ok()) return failure(s.message());
  // Port 0 lets the system pick a free port.
  if (port.empty()) port.push_back('0');

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return failure(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  // Frees the resolver's list on each way out. The candidates point into that list, so it must
  // outlive the loop below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, freeaddrinfo);

  std::vector<const addrinfo*> candidates;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) candidates.push_back(a);
  }
  // All interfaces: one IPv6 socket that takes IPv4 too, else IPv4 alone.
  // A named host: its IPv4 addresses first, as clients try them first.
  bool wildcard = host.empty();
  std::stable_sort(candidates.begin(), candidates.end(), [wildcard](auto* a, auto* b) {
    int rankA = (a->ai_family == AF_INET6) == wildcard ? 0 : 1;
    int rankB = (b->ai_family == AF_INET6) == wildcard ? 0 : 1;
    return rankA < rankB;
  });
  if (candidates.empty()) return failure("no suitable address found");

  std::string firstError;
  for (const addrinfo* candidate : candidates) {
    auto fd = bindAndListen(*candidate, wildcard && candidate->ai_family == AF_INET6);
    if (!fd.ok()) {
      // The first error is kept because it belongs to the preferred address.
      if (firstError.empty()) firstError = fd.message();
      continue;
    }
    Listener listener;
    listener.fd = *fd;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // Asks the socket for its real address instead of judging the name. If that fails, loopback
    // stays false.
    if (getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      listener.loopback = isLoopback(bound);
    }
    listener.host = asciiLower(host);
    // splitHostPort took the brackets off; isLocalHost compares against a bracketed host.
    if (listener.host.find(':') != std::string::npos) listener.host = "[" + listener.host + "]";
    return listener;
  }
  return failure(firstError);
}

}  // namespace sorrel
