#include "format/canonical_json.h"

#include <array>
#include <charconv>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "format/number_text.h"
#include "format/unicode.h"

namespace sorrel {

namespace {

// How a byte inside a string is treated: plain bytes are taken as they are.
enum ByteClass : unsigned char { kPlain, kQuote, kBackslash, kRefused, kHigh };

struct ByteClasses {
  ByteClass of[256];
  constexpr ByteClasses() : of() {
    for (int b = 0; b < 256; ++b) {
      of[b] = b < 0x20 ? kRefused : b >= 0x80 ? kHigh : kPlain;
    }
    of[static_cast<unsigned char>('"')] = kQuote;
    of[static_cast<unsigned char>('\\')] = kBackslash;
    // The writer escapes these three, so they never stand bare.
    of[static_cast<unsigned char>('<')] = kRefused;
    of[static_cast<unsigned char>('>')] = kRefused;
    of[static_cast<unsigned char>('&')] = kRefused;
  }
};
constexpr ByteClasses kClasses;

// The names of the noted keys as views: comparing a key with them then
// measures no C string.
template <size_t N>
constexpr std::array<std::string_view, N> views(const char* const (&names)[N]) {
  std::array<std::string_view, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = names[i];
  return out;
}
constexpr auto kKeyNames = views(kTopLevelKeyNames);
constexpr auto kValueNames = views(kTopLevelValueNames);

// How many bytes from `at` on are plain (kPlain), counted sixteen at a time;
// the first byte that is not, or too few left, ends the count.
size_t plainRun(const char* at, size_t left) {
  size_t run = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i bit2 = _mm_set1_epi8(0x02), bit4 = _mm_set1_epi8(0x04);
  const __m128i angle = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; run + 16 <= left; run += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + run));
    // Compared as signed bytes, those of 0x80 and above are below 0x20 too.
    // '<' and '>' differ only in bit 1, '"' and '&' only in bit 2: with that
    // bit set, each pair is found by one comparison.
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, backslash)),
                     _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, bit2), angle),
                                  _mm_cmpeq_epi8(_mm_or_si128(v, bit4), amp)));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return run + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  return run;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the writer writes lower-case hex digits only
}

// The code of a \u00XX escape the writer would write, or -1.
int writerEscape(std::string_view hex4) {
  if (hex4.size() != 4 || hex4[0] != '0' || hex4[1] != '0') return -1;
  int high = hexValue(hex4[2]), low = hexValue(hex4[3]);
  if (high < 0 || low < 0) return -1;
  int code = high * 16 + low;
  switch (code) {
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return -1;  // written with their short escapes
    case '<':
    case '>':
    case '&':
      return code;
    default:
      return code < 0x20 ? code : -1;
  }
}

class Scanner {
 public:
  Scanner(std::string_view text, int maxDepth, CanonicalScan& scan)
      : text_(text), maxDepth_(maxDepth), scan_(scan) {}

  bool scanTopObject() {
    if (pos_ >= text_.size() || text_[pos_] != '{') return false;
    if (!scanObject(1, true)) return false;
    return pos_ == text_.size();
  }

 private:
  bool scanValue(int depth) {
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_];
    switch (c) {
      case '{':
        return scanObject(depth + 1, false);
      case '[':
        return scanArray(depth + 1);
      case '"': {
        bool escaped = false;
        return scanString(&escaped);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return scanNumber();
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool enter(int depth) {
    if (depth > maxDepth_) return false;
    if (depth > scan_.depth) scan_.depth = depth;
    return true;
  }

  bool scanArray(int depth) {
    if (!enter(depth)) return false;
    ++pos_;  // [
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!scanValue(depth)) return false;
      if (pos_ >= text_.size()) return false;
      char c = text_[pos_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool scanObject(int depth, bool top) {
    if (!enter(depth)) return false;
    ++pos_;  // {
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    std::string_view previous;
    bool previousEscaped = false;
    bool first = true;
    for (;;) {
      if (pos_ >= text_.size() || text_[pos_] != '"') return false;
      size_t keyStart = pos_ + 1;
      bool escaped = false;
      if (!scanString(&escaped)) return false;
      std::string_view key = text_.substr(keyStart, pos_ - 1 - keyStart);
      if (!first && !ascending(previous, previousEscaped, key, escaped)) return false;
      first = false;
      previous = key;
      previousEscaped = escaped;
      if (pos_ >= text_.size() || text_[pos_] != ':') return false;
      ++pos_;
      size_t valueStart = pos_;
      if (!scanValue(depth)) return false;
      if (top && !escaped && !key.empty()) {
        for (int k = 0; k < kTopLevelKeys; ++k) {
          if (sameName(key, kKeyNames[k])) note(scan_.keys[k], valueStart);
        }
        for (int v = 0; v < kTopLevelValues; ++v) {
          if (sameName(key, kValueNames[v])) {
            scan_.values[v] = {true, valueStart, pos_ - valueStart};
          }
        }
      }
      if (pos_ >= text_.size()) return false;
      char c = text_[pos_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  void note(TopLevelText& found, size_t valueStart) {
    found.present = true;
    std::string_view value = text_.substr(valueStart, pos_ - valueStart);
    if (value.size() >= 2 && value.front() == '"' && value.find('\\') == std::string_view::npos) {
      found.plain = true;
      found.offset = valueStart + 1;
      found.length = value.size() - 2;
    }
  }

  // A non-empty key against a noted name: the first byte rules most out
  // before the rest is compared.
  static bool sameName(std::string_view key, std::string_view name) {
    return key.size() == name.size() && key[0] == name[0] && key == name;
  }

  // Keys compare by their decoded bytes; only keys with escapes need decoding.
  static bool ascending(std::string_view a, bool aEscaped, std::string_view b, bool bEscaped) {
    if (!aEscaped && !bEscaped) {
      // Neighbouring keys mostly differ in their first byte.
      if (!a.empty() && !b.empty() && a[0] != b[0]) {
        return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
      }
      return a < b;
    }
    return decode(a) < decode(b);
  }

  // The bytes of a canonical string's content (its escapes are known to be valid).
  static std::string decode(std::string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        out.push_back(raw[i]);
        continue;
      }
      char e = raw[++i];
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          out.push_back(static_cast<char>(writerEscape(raw.substr(i + 1, 4))));
          i += 4;
          break;
        default:
          out.push_back(e);
      }
    }
    return out;
  }

  bool scanString(bool* escaped) {
    ++pos_;  // opening quote
    const size_t size = text_.size();
    while (pos_ < size) {
      // Most strings hold plain bytes up to their closing quote.
      pos_ += plainRun(text_.data() + pos_, size - pos_);
      if (pos_ >= size) break;
      unsigned char b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      switch (kClasses.of[b]) {
        case kPlain:
          // Fewer bytes are left than a wide step reads.
          ++pos_;
          continue;
        case kQuote:
          ++pos_;
          return true;
        case kRefused:
          return false;
        case kHigh: {
          scan_.ascii = false;
          DecodedChar ch = decodeChar(text_, pos_);
          if (!ch.valid) return false;  // the writer puts U+FFFD in its place
          pos_ += static_cast<size_t>(ch.width);
          continue;
        }
        case kBackslash: {
          *escaped = true;
          if (pos_ + 1 >= size) return false;
          char e = text_[pos_ + 1];
          if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
            pos_ += 2;
            continue;
          }
          if (e != 'u' || writerEscape(text_.substr(pos_ + 2, 4)) < 0) return false;
          pos_ += 6;
          continue;
        }
      }
    }
    return false;
  }

  bool scanNumber() {
    size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (!digits()) return false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    // The grammar is checked above; the writer's spelling of the number's
    // value decides the rest (leading zeros, exponents, trailing digits).
    std::string_view token = text_.substr(start, pos_ - start);
    double value = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size()) return false;
    number_.clear();
    appendJSONNumber(number_, value);
    return number_ == token;
  }

  bool digits() {
    size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  std::string_view text_;
  int maxDepth_;
  CanonicalScan& scan_;
  size_t pos_ = 0;
  std::string number_;
};

}  // namespace

bool scanCanonicalObject(std::string_view text, int maxDepth, CanonicalScan* scan) {
  *scan = CanonicalScan{};
  return Scanner(text, maxDepth, *scan).scanTopObject();
}

bool plainTextItems(std::string_view value, std::vector<std::string_view>* items) {
  items->clear();
  if (value.empty() || value == "null") return true;
  // A string; the value is canonical, so the next quote after an escape-free
  // start closes it.
  auto take = [&](size_t& at) {
    if (at >= value.size() || value[at] != '"') return false;
    size_t close = at + 1;
    while (close < value.size() && value[close] != '"' && value[close] != '\\') ++close;
    if (close == value.size() || value[close] != '"') return false;
    items->push_back(value.substr(at + 1, close - at - 1));
    at = close + 1;
    return true;
  };
  size_t at = 0;
  if (value[0] == '"') return take(at) && at == value.size();
  if (value[0] != '[') return false;
  at = 1;
  if (value.size() == 2 && value[1] == ']') return true;
  for (;;) {
    if (!take(at) || at >= value.size()) return false;
    char c = value[at++];
    if (c == ']') return at == value.size();
    if (c != ',') return false;
  }
}

}  // namespace sorrel
