/*
 * Decodes UTF-8 through utf8proc and builds case mapping, comparison, trimming, splitting and
 * validation on top. decodeChar is the shared step: it reports a width of at least 1 even for a
 * broken byte, so the loops that advance by that width always move on. Trimming and splitting
 * return views into the caller's text, while the mapping functions build new strings.
 */
#include "format/unicode.h"

#include <utf8proc.h>

namespace sorrel {

DecodedChar decodeChar(std::string_view text, size_t pos) {
  unsigned char first = static_cast<unsigned char>(text[pos]);
  if (first < 0x80) return {first, 1, true};
  utf8proc_int32_t code = 0;
  utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                       static_cast<utf8proc_ssize_t>(text.size() - pos), &code);
  // utf8proc reports a malformed or cut-off sequence as a negative count. Only the first byte is
  // consumed, so decoding resumes at the very next one.
  if (n <= 0) return {first, 1, false};
  return {code, static_cast<int>(n), true};
}

void appendUTF8(std::string& out, int32_t code) {
  // Four bytes hold the longest UTF-8 sequence. A code beyond U+10FFFF encodes to zero bytes and
  // appends nothing.
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(code, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool isUnicodeSpace(int32_t c) {
  // utf8proc has no White_Space property, so the table is kept here.
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string toLower(std::string_view text) {
  std::string out;
  // Only an estimate, since a lower-case form can have another byte length: the Kelvin sign takes
  // three bytes and its lower-case k takes one.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    DecodedChar ch = decodeChar(text, i);
    if (ch.valid) {
      appendUTF8(out, utf8proc_tolower(ch.code));
    } else {
      out.push_back(text[i]);
    }
    i += static_cast<size_t>(ch.width);
  }
  return out;
}

bool lowersBeyondASCII(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedChar ch = decodeChar(text, i);
    // The validity test comes first because the code of an invalid byte is the raw byte, not a
    // character to map.
    if (ch.valid && utf8proc_tolower(ch.code) != ch.code) return true;
    i += static_cast<size_t>(ch.width);
  }
  return false;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Two ASCII characters fold alike in every rule below; only a character
    // beyond ASCII can fold onto an ASCII one (the Kelvin sign onto k).
    unsigned char p = static_cast<unsigned char>(a[i]), q = static_cast<unsigned char>(b[j]);
    if (p < 0x80 && q < 0x80) {
      if (p != q && (p | 0x20) != (q | 0x20)) return false;
      // Setting bit 0x20 also makes pairs such as '@' and '`' look alike, so differing bytes must
      // be letters as well.
      if (p != q && !((p | 0x20) >= 'a' && (p | 0x20) <= 'z')) return false;
      ++i;
      ++j;
      continue;
    }
    DecodedChar x = decodeChar(a, i), y = decodeChar(b, j);
    // The two positions advance separately because matching characters can differ in width, as the
    // Kelvin sign and k do.
    i += static_cast<size_t>(x.width);
    j += static_cast<size_t>(y.width);
    // A stray byte 0xE9 carries the same code as a valid U+00E9, so validity is compared before
    // the codes.
    if (x.valid != y.valid) return false;
    if (x.code == y.code) continue;
    if (!x.valid) return false;
    if (utf8proc_tolower(x.code) == utf8proc_tolower(y.code)) continue;
    // The upper-case test catches pairs with different lower-case forms, such as final and
    // ordinary sigma, which share one capital.
    if (utf8proc_toupper(x.code) == utf8proc_toupper(y.code)) continue;
    return false;
  }
  return i == a.size() && j == b.size();
}

namespace {

// Width of the white-space character at pos, or 0 when there is none.
int spaceWidthAt(std::string_view text, size_t pos) {
  DecodedChar ch = decodeChar(text, pos);
  // An invalid byte 0x85 or 0xA0 has a code found in the white-space table, so `valid` must be
  // checked too.
  return ch.valid && isUnicodeSpace(ch.code) ? ch.width : 0;
}

// Width of the white-space character that ends just before `end`, or 0.
int spaceWidthBefore(std::string_view text, size_t end) {
  // Three bytes are enough because no white-space character has a longer encoding. The loop steps
  // back over continuation bytes to a possible first byte, whose width must reach exactly to
  // `end`: for a space followed by a stray 0x80, w is 2 but the width is 1, so the result is 0.
  for (size_t w = 1; w <= 3 && w <= end; ++w) {
    size_t start = end - w;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;  // inside a sequence
    DecodedChar ch = decodeChar(text, start);
    return (ch.width == static_cast<int>(w) && ch.valid && isUnicodeSpace(ch.code)) ? ch.width : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t start = 0, end = text.size();
  while (start < end) {
    int w = spaceWidthAt(text, start);
    if (w == 0) break;
    start += static_cast<size_t>(w);
  }
  while (end > start) {
    int w = spaceWidthBefore(text, end);
    if (w == 0) break;
    end -= static_cast<size_t>(w);
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> splitSpace(std::string_view text) {
  std::vector<std::string_view> pieces;
  // npos in `start` means that no piece is open, which is how runs of white space and blank ends
  // yield no empty pieces.
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    int w = spaceWidthAt(text, i);
    if (w > 0) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += static_cast<size_t>(w);
    } else {
      if (start == std::string_view::npos) start = i;
      i += static_cast<size_t>(decodeChar(text, i).width);
    }
  }
  // A piece that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

bool isValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedChar ch = decodeChar(text, i);
    if (!ch.valid) return false;
    i += static_cast<size_t>(ch.width);
  }
  return true;
}

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    DecodedChar ch = decodeChar(text, i);
    if (ch.valid) {
      out.append(text.substr(i, static_cast<size_t>(ch.width)));
    } else {
      // One replacement is written per bad byte, so the cut-off pair e2 82 gives two, and the
      // output can outgrow the reserved size.
      out.append("\xEF\xBF\xBD");
    }
    i += static_cast<size_t>(ch.width);
  }
  return out;
}

}  // namespace sorrel
