/*
 * Writes doubles as decimal text in two styles that share their digits and layout helpers. Both
 * take the shortest digits that read back to the same double, then choose plain or exponent form
 * by size. They differ in the switching points, the exponent's minimum width and the text for
 * values that are not finite.
 */
#include "format/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sorrel {

namespace {

// Shortest decimal digits of |x| (x finite, non-zero) and the decimal exponent
// of the first digit: 1234.5 gives "12345" and 3.
void shortestDigits(double x, std::string& digits, int& exponent) {
  char buf[64];
  // 1234.5 comes out as 1.2345e+03, with one digit before the point.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
}

void appendPlain(std::string& out, const std::string& digits, int exponent) {
  int n = static_cast<int>(digits.size());
  if (exponent < 0) {
    out += "0.";
    // Digits 12 with exponent -4 need three zeros after the point: 0.00012.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= n) {
    out += digits;
    out.append(static_cast<size_t>(exponent + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exponent + 1));
  }
}

void appendExponent(std::string& out, const std::string& digits, int exponent, int minDigits) {
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  char buf[16];
  // The star takes the minimum width from minDigits: exponent -7 gives e-07 for 2 and e-7 for 1.
  std::snprintf(buf, sizeof buf, "e%c%0*d", exponent < 0 ? '-' : '+', minDigits,
                std::abs(exponent));
  out += buf;
}

}  // namespace

void appendTextNumber(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::signbit(x)) out.push_back('-');
  if (x == 0) {
    out.push_back('0');
    return;
  }
  std::string digits;
  int exponent = 0;
  shortestDigits(x, digits, exponent);
  // 123456 has exponent 5 and stays plain; 1000000 becomes 1e+06.
  if (exponent < -4 || exponent >= 6) {
    appendExponent(out, digits, exponent, 2);
  } else {
    appendPlain(out, digits, exponent);
  }
}

void appendJSONNumber(std::string& out, double x) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  // signbit also sees the sign of -0.0, which x < 0 would miss.
  if (std::signbit(x)) out.push_back('-');
  if (x == 0) {
    out.push_back('0');
    return;
  }
  std::string digits;
  int exponent = 0;
  shortestDigits(x, digits, exponent);
  double a = std::fabs(x);
  if (a < 1e-6 || a >= 1e21) {
    appendExponent(out, digits, exponent, 1);
  } else {
    appendPlain(out, digits, exponent);
  }
}

}  // namespace sorrel
