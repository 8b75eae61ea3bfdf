// Request rules of the HTTP gateway that need no socket: which browser origins
// and Host names it answers, and how a request body is framed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "format/result.h"
#include "format/value.h"

namespace sorrel {

// The header fields of a request head that the gateway judges, taken from the
// raw header lines as they arrive: values with the blanks around them
// removed, otherwise as sent (not decoded, empty ones kept).
struct HeadFields {
  // Header lines after the request line.
  size_t lines = 0;
  // A header name with blanks in it or before the colon, or a line folded onto
  // the one before it: the head can be read more than one way.
  bool malformed = false;
  std::vector<std::string> hosts;
  std::vector<std::string> origins;
  std::vector<std::string> transferEncodings;
  std::vector<std::string> contentLengths;
};

// Takes one header line (with its line ending) into `fields`. A line that
// does not end with CRLF or holds no colon is counted but otherwise passed
// over, as the request parser passes over it.
void noteHeaderLine(HeadFields& fields, std::string_view line);

// How the body of a request is framed, or why it cannot be read.
struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  // Bytes that follow the head, for kLength.
  size_t length = 0;
  // 200 when the framing is clear; else 400 (ambiguous or malformed) or 501
  // (a transfer coding other than chunked before the final chunked), with
  // the text to answer.
  int status = 200;
  std::string error;
};

// The framing of a request body. Content-Length and Transfer-Encoding
// together, a Transfer-Encoding on HTTP/1.0, and a list of transfer codings
// (all Transfer-Encoding fields together) that does not end with the only
// "chunked" are refused with 400; Content-Length fields must agree.
BodyFraming bodyFraming(const HeadFields& fields, bool http11);

// The host of an authority of the form host[:port] (port: one or more
// digits, host: a name or IPv4 address, or an IPv6 address in brackets),
// lower-cased, an IPv6 host with its brackets. Empty when the authority does
// not have that form.
std::string authorityHost(std::string_view authority);

// Whether an Origin header value names a page of this machine: of the form
// scheme://host[:port], with the host localhost, 127.0.0.1 or [::1] and any
// port. Anything else, "null", an empty value and a path included, is a
// foreign origin.
bool isLocalOrigin(std::string_view origin);

// Whether a Host header value names this machine: of the form host[:port],
// with the host localhost, 127.0.0.1, [::1] or `listenHost` (the host of the
// listen address, lower-cased, an IPv6 host in brackets; may be empty) and any
// port.
bool isLocalHost(std::string_view host, std::string_view listenHost);

}  // namespace sorrel
