/*
 * Walks a text one character at a time through decodeChar and appends each either unchanged or as
 * an escape. Bytes that do not decode are dealt with first, then the named escapes, the remaining
 * ASCII controls, printable characters and finally the rest as hex code points. The order matters:
 * the quote and the backslash are themselves printable and would otherwise pass unescaped.
 */
#include "format/quote.h"

#include <utf8proc.h>

#include <cstdio>

#include "format/unicode.h"

namespace sorrel {

namespace {

// The plain space is let through by hand because its category is not listed; other spaces such as
// U+00A0 therefore come out escaped, as do format characters such as U+00AD.
bool isPrintable(int32_t code) {
  if (code == ' ') return true;
  switch (utf8proc_category(code)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// The value is zero-padded to `digits`: 0x1b with two gives 1b, 0x85 with four gives 0085. The
// longest result, a two-character prefix and eight digits, fits buf with its terminator.
void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    DecodedChar ch = decodeChar(text, i);
    if (!ch.valid) {
      // The cast keeps a negative char from widening to ffffffxx. Advancing by one byte turns a
      // cut-off sequence such as e2 82 into two escapes.
      appendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    int32_t c = ch.code;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < ' ' || c == 0x7f) {
          appendHex(out, "\\x", static_cast<unsigned>(c), 2);
        } else if (isPrintable(c)) {
          out.append(text.substr(i, static_cast<size_t>(ch.width)));
        } else if (c < 0x10000) {
          appendHex(out, "\\u", static_cast<unsigned>(c), 4);
        } else {
          appendHex(out, "\\U", static_cast<unsigned>(c), 8);
        }
    }
    i += static_cast<size_t>(ch.width);
  }
  out += '"';
  return out;
}

}  // namespace sorrel
