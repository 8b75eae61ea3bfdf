// A small HTTP/1.1 client over plain sockets, for driving `sorrel serve`
// byte by byte: any header, any pace, several requests on one connection.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sorrel::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// Waits until something accepts connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

struct HttpResponse {
  int status = 0;  // 0 when no complete response arrived
  // Header names lower-cased.
  std::map<std::string, std::string> headers;
  std::string body;
};

// The text of a request with Host 127.0.0.1:port and, for a body, its Content-Length.
std::string requestText(const std::string& method, const std::string& path, int port,
                        const std::string& body = "",
                        const std::vector<std::string>& extraHeaders = {});

class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends bytes as they are; false when the connection refused them.
  bool send(const std::string& bytes);
  // Sends as much of `bytes` as the connection takes without waiting; returns
  // how many bytes went (0 also when the connection refused them).
  size_t sendNow(std::string_view bytes);
  // Reads one response (with a Content-Length body).
  HttpResponse read(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // True when the server closes the connection within `limit` (whatever it sends first).
  bool closedWithin(std::chrono::milliseconds limit);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

// One request on a fresh connection.
HttpResponse httpExchange(int port, const std::string& request);

}  // namespace sorrel::testing
