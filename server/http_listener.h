// The listening TCP socket of the HTTP gateway.
#pragma once

#include <string>

#include "format/result.h"

namespace sorrel {

struct Listener {
  int fd = -1;
  // Whether the socket is bound to a loopback address (127.0.0.0/8 or ::1).
  bool loopback = false;
  // The host of the address as given, lower-cased, an IPv6 host in brackets;
  // empty for all interfaces.
  std::string host;
};

// Splits "host:port", "[v6]:port" or ":port" into host and port.
Status splitHostPort(const std::string& addr, std::string& host, std::string& port);

// Opens a listening socket on `addr`. An empty host listens on all interfaces
// (IPv6 and IPv4 together where the system allows it); a host name listens on
// its first address that can be bound, IPv4 first. Errors read
// "listen tcp <addr>: <why>".
Result<Listener> listenTCP(const std::string& addr);

}  // namespace sorrel
