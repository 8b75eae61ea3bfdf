/*
 * Turns values into JSON text and JSON text into values. Writing walks the value recursively and
 * appends to one shared string. Reading takes a scan of the text first: the scan says where to
 * cut, whether to repair bytes, whether nesting is too deep and which zeros were negative, and the
 * library's parser then builds the value. Integers from the parser become doubles before the value
 * is returned, and parser exceptions become failed results.
 */
#include "format/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "format/number_text.h"
#include "format/unicode.h"

namespace sorrel {

namespace {

const char kHex[] = "0123456789abcdef";

void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed, so without the cast bytes from 0x80 on could compare as negative
    // and miss the next test.
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      DecodedChar ch = decodeChar(s, i);
      if (ch.valid) {
        out.append(s.substr(i, static_cast<size_t>(ch.width)));
      } else {
        out.append("\xEF\xBF\xBD");
      }
      // A bad sequence is stepped over by the width the decoder gives, with one replacement
      // character for each step.
      i += static_cast<size_t>(ch.width);
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      // These three are legal in JSON as they stand; escaped, they cannot form HTML tags or
      // entities in a page that embeds the text, and readers decode them back.
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
    ++i;
  }
  out.push_back('"');
}

class Writer {
 public:
  Writer(std::string& out, bool indent) : out_(out), indent_(indent) {}

  void write(const Value& v, int depth) {
    switch (v.type()) {
      case Value::value_t::object:
        writeObject(v, depth);
        return;
      case Value::value_t::array:
        writeArray(v, depth);
        return;
      case Value::value_t::string:
        appendJSONString(out_, v.get_ref<const std::string&>());
        return;
      case Value::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Value::value_t::number_integer:
        // Integers are written exactly, without passing through double, which would turn
        // 9007199254740993 into 9007199254740992.
        out_ += std::to_string(v.get<int64_t>());
        return;
      case Value::value_t::number_unsigned:
        out_ += std::to_string(v.get<uint64_t>());
        return;
      case Value::value_t::number_float:
        appendJSONNumber(out_, v.get<double>());
        return;
      // Null lands here, as would a binary or discarded value, which JSON cannot express.
      default:
        out_ += "null";
        return;
    }
  }

 private:
  void newline(int depth) {
    if (!indent_) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  void writeObject(const Value& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out_.push_back(',');
      first = false;
      newline(depth + 1);
      appendJSONString(out_, it.key());
      out_ += indent_ ? ": " : ":";
      write(it.value(), depth + 1);
    }
    newline(depth);
    out_.push_back('}');
  }

  void writeArray(const Value& v, int depth) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const Value& item : v) {
      if (!first) out_.push_back(',');
      first = false;
      newline(depth + 1);
      write(item, depth + 1);
    }
    newline(depth);
    out_.push_back(']');
  }

  // Held by reference, so the string must outlive the writer.
  std::string& out_;
  bool indent_;
};

// Integers read by the parser become doubles, as every JSON number is read here.
void numbersToDoubles(Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
      v = static_cast<double>(v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      v = static_cast<double>(v.get<uint64_t>());
      return;
    case Value::value_t::object:
    case Value::value_t::array:
      for (Value& child : v) numbersToDoubles(child);
      return;
    default:
      return;
  }
}

// The parser's message without the library's bracketed error-code prefix.
std::string parseMessage(const char* what) {
  std::string message = what;
  if (!message.empty() && message[0] == '[') {
    size_t close = message.find("] ");
    if (close != std::string::npos) message.erase(0, close + 2);
  }
  return message;
}

}  // namespace

void appendJSON(std::string& out, const Value& value) { Writer(out, false).write(value, 0); }

std::string toJSON(const Value& value) {
  std::string out;
  appendJSON(out, value);
  return out;
}

std::string toIndentedJSON(const Value& value) {
  std::string out;
  Writer(out, true).write(value, 0);
  return out;
}

int jsonDepth(const Value& value) {
  if (!value.is_structured()) return 0;
  // Scalars give 0 and an empty list 1, so {"a":[1]} gives 2.
  int deepest = 0;
  for (const Value& child : value) deepest = std::max(deepest, jsonDepth(child));
  return deepest + 1;
}

Result<Value> parseScannedJSON(std::string_view text, const JSONScan& scan, int maxDepth) {
  // The cut comes before any repair because scan.end counts bytes of the original text, and a
  // one-byte error grows to three bytes when replaced.
  text = text.substr(0, scan.end);
  // Declared out here because text may view it until parsing is done.
  std::string repaired;
  if (!scan.validUTF8) {
    repaired = toValidUTF8(text);
    text = repaired;
  }
  // Values are walked recursively when written, so nesting is bounded.
  if (scan.depth > maxDepth) return fail("exceeded max depth");
  try {
    const std::vector<size_t>& negativeZeros = scan.negativeZeros;
    if (negativeZeros.empty()) {
      Value v = Value::parse(text.begin(), text.end());
      numbersToDoubles(v);
      return v;
    }
    // The parser reads -0 as the integer 0, which has no sign, so such
    // numbers are put back as -0.0: a negative zero is written as -0 and must
    // read back as itself. Values reach the callback in text order, numbers
    // once each.
    size_t number = 0, next = 0;
    Value::parser_callback_t restoreSign = [&](int, Value::parse_event_t event, Value& parsed) {
      if (event == Value::parse_event_t::value && parsed.is_number()) {
        // For [7,-0] the scan gives position 1: 7 is number 0 and passes, then -0 is number 1 and
        // matches. Being a float already, it is left alone by numbersToDoubles.
        if (next < negativeZeros.size() && negativeZeros[next] == number) {
          parsed = -0.0;
          ++next;
        }
        // Counts every number, matched or not, to stay in step with the scan's positions.
        ++number;
      }
      // Returning false would make the parser drop the value.
      return true;
    };
    Value v = Value::parse(text.begin(), text.end(), restoreSign);
    numbersToDoubles(v);
    return v;
  } catch (const nlohmann::json::exception& e) {
    return fail(parseMessage(e.what()));
  }
}

Result<Value> parseJSON(std::string_view text, int maxDepth) {
  return parseScannedJSON(text, scanJSON(text, JSONExtent::kWhole), maxDepth);
}

}  // namespace sorrel
