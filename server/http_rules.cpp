/*
 * Judges a request head from its text alone. The caller feeds each raw header line to
 * noteHeaderLine, which gathers the fields that matter into HeadFields, and bodyFraming then
 * decides from them how the body ends. isLocalOrigin and isLocalHost both rest on authorityHost,
 * which answers an empty string for whatever does not parse, so malformed input matches no local
 * name. bodyFraming looks at neither `malformed` nor `lines`; those are for the caller to check.
 */
#include "server/http_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace sorrel {

namespace {

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Compares exactly, so the host must already be lower-cased and an IPv6 one bracketed, as
// authorityHost returns it.
bool isLoopbackName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can have;
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Digits only: a sign, a blank or a comma fails. `out` is written only on success.
bool parseDecimal(std::string_view text, size_t& out) {
  if (text.empty()) return false;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    size_t digit = static_cast<size_t>(c - '0');
    // Tests for overflow before multiplying. With a 64-bit size_t, 1844674407370955161 may take a
    // further 5, which gives SIZE_MAX, but not a 6.
    if (value > (SIZE_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

}  // namespace

void noteHeaderLine(HeadFields& fields, std::string_view line) {
  ++fields.lines;
  // Tested before the line ending, so a folded line marks the head malformed even when it ends in
  // a bare LF.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    fields.malformed = true;
    return;
  }
  if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") return;
  line.remove_suffix(2);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  if (name.find_first_of(" \t") != std::string_view::npos) {
    fields.malformed = true;
    return;
  }
  // Copied, since `line` is only a view. "Host:" with nothing after it stores an empty string,
  // which keeps an empty field apart from an absent one.
  std::string value(trimBlanks(line.substr(colon + 1)));
  if (equalsIgnoringCase(name, "Host")) {
    fields.hosts.push_back(std::move(value));
  } else if (equalsIgnoringCase(name, "Origin")) {
    fields.origins.push_back(std::move(value));
  } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
    fields.transferEncodings.push_back(std::move(value));
  } else if (equalsIgnoringCase(name, "Content-Length")) {
    fields.contentLengths.push_back(std::move(value));
  }
}

// Check `status` before the rest: after Content-Length 12 and then 13 the status is 400, but kind
// and length still hold the 12.
BodyFraming bodyFraming(const HeadFields& fields, bool http11) {
  BodyFraming framing;
  auto refuse = [&framing](int status, const char* error) {
    framing.status = status;
    framing.error = error;
    return framing;
  };
  if (!fields.transferEncodings.empty()) {
    // Either header alone frames the body; with both, a peer could read the
    // body one way and us the other.
    if (!fields.contentLengths.empty()) {
      return refuse(400, "both content length and transfer encoding");
    }
    if (!http11) return refuse(400, "invalid transfer encoding");
    std::vector<std::string> codings;
    for (const std::string& field : fields.transferEncodings) {
      // Splits at commas and drops empty elements, so an empty field followed by "chunked" counts
      // as one coding.
      std::string_view rest = field;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view coding = trimBlanks(rest.substr(0, comma));
        if (!coding.empty()) codings.push_back(asciiLower(coding));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    size_t chunked = static_cast<size_t>(std::count(codings.begin(), codings.end(), "chunked"));
    // The order of the two checks picks the status: "chunked, gzip" does not end in chunked and
    // gets 400, while "gzip, chunked" passes here and gets 501 below.
    if (codings.empty() || codings.back() != "chunked" || chunked != 1) {
      return refuse(400, "invalid transfer encoding");
    }
    if (codings.size() > 1) return refuse(501, "unsupported transfer encoding");
    framing.kind = BodyFraming::Kind::kChunked;
    return framing;
  }
  for (size_t i = 0; i < fields.contentLengths.size(); ++i) {
    size_t value = 0;
    // Values are compared as numbers, so "12" and "012" agree. A list such as "12, 12" in one
    // field fails on its comma. With no field at all the loop is skipped and the kind stays kNone.
    if (!parseDecimal(fields.contentLengths[i], value) || (i > 0 && value != framing.length)) {
      return refuse(400, "invalid content length");
    }
    framing.kind = BodyFraming::Kind::kLength;
    framing.length = value;
  }
  return framing;
}

std::string authorityHost(std::string_view authority) {
  std::string_view host, rest;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
    // `host` holds both brackets here, so its size is at least 2 and "[]" gives an empty address.
    // Only the characters are checked, not whether they form a valid address.
    std::string_view address = host.substr(1, host.size() - 2);
    if (address.empty() ||
        address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return "";
    }
  } else {
    // The first colon splits, so "localhost:80:80" leaves ":80:80", whose port part is not all
    // digits and is refused.
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    // A registered name or IPv4 address: unreserved, percent and sub-delimiters.
    if (host.empty() ||
        host.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789-._~%!$&'()*+,;=") != std::string_view::npos) {
      return "";
    }
  }
  if (!rest.empty()) {
    // `rest` still begins with its separator. "[::1]x" fails because x is no colon, and
    // "localhost:" because no digits follow.
    std::string_view port = rest.substr(1);
    if (rest.front() != ':' || port.empty() ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return "";
    }
  }
  return asciiLower(host);
}

bool isLocalOrigin(std::string_view origin) {
  size_t separator = origin.find("://");
  // An empty scheme is refused here, which also keeps scheme.front() below valid.
  if (separator == std::string_view::npos || separator == 0) return false;
  std::string_view scheme = origin.substr(0, separator);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
      scheme.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") !=
          std::string_view::npos) {
    return false;
  }
  // All that follows "://" is passed on, so a path, query, fragment or user part fails in
  // authorityHost, whose character sets lack '/', '?', '#' and '@'.
  return isLoopbackName(authorityHost(origin.substr(separator + 3)));
}

bool isLocalHost(std::string_view host, std::string_view listenHost) {
  std::string name = authorityHost(host);
  // Without this check a malformed Host would equal an empty `listenHost` and pass as local.
  if (name.empty()) return false;
  return isLoopbackName(name) || name == listenHost;
}

}  // namespace sorrel
