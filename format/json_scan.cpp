#include "format/json_scan.h"

#include <algorithm>

#include "format/unicode.h"

namespace sorrel {

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A number or a literal runs up to white space or one of these.
bool endsToken(char c) {
  return isJSONSpace(c) || std::string_view(",:[]{}\"").find(c) != std::string_view::npos;
}

}  // namespace

JSONScan scanJSON(std::string_view text, JSONExtent extent, size_t countAbove) {
  JSONScan scan;
  const size_t n = text.size();
  const bool firstOnly = extent == JSONExtent::kFirstValue;
  scan.end = n;

  // UTF-8 is decoded only where a byte from 0x80 on starts a character;
  // `decodedTo` is where the last decoded character ends. A valid sequence
  // never holds an ASCII byte, so replacing invalid bytes moves no quote,
  // bracket or delimiter: the scan holds for the repaired text too.
  size_t decodedTo = 0;
  auto check = [&](size_t at) {
    if (static_cast<unsigned char>(text[at]) < 0x80 || at < decodedTo) return;
    DecodedChar ch = decodeChar(text, at);
    if (!ch.valid) scan.validUTF8 = false;
    decodedTo = at + static_cast<size_t>(ch.width);
  };
  // Counts one value; true once the count passes the limit, which ends the scan.
  auto count = [&] { return ++scan.values > countAbove; };

  int depth = 0;
  size_t numbers = 0;
  bool started = false;
  // A string has ended; a colon after it makes it a member name, not a value.
  bool pendingString = false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (isJSONSpace(c)) continue;
    if (pendingString) {
      pendingString = false;
      if (c != ':' && count()) return scan;
    }
    bool first = !started;
    started = true;
    if (c == '"') {
      size_t j = i + 1;
      while (j < n && text[j] != '"') {
        check(j);
        // The escaped byte is skipped, a quote included.
        if (text[j] == '\\' && ++j < n) check(j);
        ++j;
      }
      if (j >= n) {
        // The string does not end, nor does the text's value.
        pendingString = true;
        break;
      }
      i = j;
      if (first && firstOnly) {
        scan.end = j + 1;
        count();
        return scan;
      }
      pendingString = true;
    } else if (c == '{' || c == '[') {
      if (count()) return scan;
      scan.depth = std::max(scan.depth, ++depth);
    } else if (c == '}' || c == ']' || c == ',' || c == ':') {
      // A first value cannot begin here: it is empty, and the parser says so.
      if (first && firstOnly) {
        scan.end = i;
        return scan;
      }
      if ((c == '}' || c == ']') && --depth == 0 && firstOnly) {
        scan.end = i + 1;
        return scan;
      }
    } else {
      // A number or a literal: one value up to the next delimiter.
      if (count()) return scan;
      size_t j = i;
      for (; j < n && !endsToken(text[j]); ++j) check(j);
      if (c == '-' || (c >= '0' && c <= '9')) {
        if (text.substr(i, j - i) == "-0") scan.negativeZeros.push_back(numbers);
        ++numbers;
      }
      if (first && firstOnly) {
        scan.end = j;
        return scan;
      }
      i = j - 1;
    }
  }
  if (pendingString) count();
  return scan;
}

}  // namespace sorrel
