/*
 * Makes UTC time text, identifiers and names limited to a small ASCII alphabet. An identifier runs
 * its prefix through the name filter, then adds a clock reading and random bytes, so it holds
 * nothing outside a-z, 0-9, hyphen and underscore. No state is kept between calls.
 */
#include "format/ids.h"

#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "format/unicode.h"

namespace sorrel {

std::string now() {
  std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::string newID(std::string_view prefix) {
  unsigned char random[4] = {0, 0, 0, 0};
  // A failing source is not reported: the identifier is still made.
  ssize_t got = getrandom(random, sizeof random, 0);
  (void)got;

  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  unsigned long long n = nanos < 0 ? 0 : static_cast<unsigned long long>(nanos);
  std::string time;
  // Remainders come lowest digit first, so each goes in front: 71 gives z, then 1, hence 1z. The
  // body runs once even for zero, which gives 0.
  do {
    time.insert(time.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n > 0);

  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", random[0], random[1], random[2], random[3]);
  return safeName(prefix) + "_" + time + "_" + hex;
}

std::string safeName(std::string_view text) {
  std::string lowered = toLower(trimSpace(text));
  std::string out;
  out.reserve(lowered.size());
  for (size_t i = 0; i < lowered.size();) {
    char c = lowered[i];
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(keep ? c : '-');
    // Steps by whole characters, so a two-byte é becomes one hyphen, not two.
    i += static_cast<size_t>(decodeChar(lowered, i).width);
  }
  size_t start = out.find_first_not_of('-');
  if (start == std::string::npos) return "local";
  size_t end = out.find_last_not_of('-');
  return out.substr(start, end - start + 1);
}

}  // namespace sorrel
