#include "format/json_values.h"

#include <string>
#include <vector>

#include "format/unicode.h"

namespace sorrel {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hand-written walk rather than the JSON library's parser: indexing reads
// every stored object, and building values only to read their texts would
// cost several times the walk. It needs no nesting stack of its own beyond
// whether each open container is an object, and never recurses, so no depth
// of nesting can exhaust it.
class ValueWalker {
 public:
  ValueWalker(std::string_view json,
              const std::function<void(std::string_view, std::string_view)>& visit)
      : json_(json), visit_(visit) {}

  void walk() {
    skipSpace();
    if (!take('{')) return;
    open_.push_back(true);
    expectKey_ = true;
    while (!open_.empty()) {
      skipSpace();
      if (pos_ >= json_.size()) return;
      char c = json_[pos_];
      if (c == '}' || c == ']') {
        ++pos_;
        open_.pop_back();
        if (!afterValue()) return;
        continue;
      }
      if (expectKey_) {
        if (c != '"' || !readString()) return;
        if (open_.size() == 1) key_ = decoded_;
        skipSpace();
        if (!take(':')) return;
        expectKey_ = false;
        continue;
      }
      if (!readValue(c)) return;
    }
  }

 private:
  void skipSpace() {
    while (pos_ < json_.size() && (json_[pos_] == ' ' || json_[pos_] == '\n' ||
                                   json_[pos_] == '\r' || json_[pos_] == '\t')) {
      ++pos_;
    }
  }

  bool take(char c) {
    if (pos_ >= json_.size() || json_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // After a value: a comma (then a key in an object) or the container's end.
  bool afterValue() {
    if (open_.empty()) return true;
    skipSpace();
    if (pos_ < json_.size() && json_[pos_] == ',') {
      ++pos_;
      expectKey_ = open_.back();
      return true;
    }
    return pos_ < json_.size() && (json_[pos_] == '}' || json_[pos_] == ']');
  }

  bool readValue(char c) {
    if (c == '{' || c == '[') {
      ++pos_;
      open_.push_back(c == '{');
      expectKey_ = c == '{';
      return true;
    }
    if (c == '"') {
      if (!readString()) return false;
      visit_(key_, decoded_);
      return afterValue();
    }
    size_t start = pos_;
    while (pos_ < json_.size() && json_[pos_] != ',' && json_[pos_] != '}' && json_[pos_] != ']' &&
           json_[pos_] != ' ' && json_[pos_] != '\n' && json_[pos_] != '\r' &&
           json_[pos_] != '\t') {
      ++pos_;
    }
    std::string_view token = json_.substr(start, pos_ - start);
    if (token.empty()) return false;
    bool number = token[0] == '-' || (token[0] >= '0' && token[0] <= '9');
    if (number) {
      visit_(key_, token);
    } else if (token != "true" && token != "false" && token != "null") {
      return false;
    }
    return afterValue();
  }

  // Reads the text starting at the opening quote into decoded_.
  bool readString() {
    ++pos_;
    decoded_.clear();
    for (;;) {
      size_t plain = pos_;
      while (pos_ < json_.size() && json_[pos_] != '"' && json_[pos_] != '\\') ++pos_;
      decoded_.append(json_.substr(plain, pos_ - plain));
      if (pos_ >= json_.size()) return false;
      if (json_[pos_++] == '"') return true;
      if (pos_ >= json_.size()) return false;
      char escape = json_[pos_++];
      switch (escape) {
        case 'n':
          decoded_.push_back('\n');
          break;
        case 't':
          decoded_.push_back('\t');
          break;
        case 'r':
          decoded_.push_back('\r');
          break;
        case 'b':
          decoded_.push_back('\b');
          break;
        case 'f':
          decoded_.push_back('\f');
          break;
        case 'u': {
          int32_t code = readHex4();
          if (code < 0) return false;
          // A surrogate pair stands for one character beyond the first plane.
          if (code >= 0xD800 && code < 0xDC00 && json_.substr(pos_, 2) == "\\u") {
            size_t before = pos_;
            pos_ += 2;
            int32_t low = readHex4();
            if (low >= 0xDC00 && low < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = before;
            }
          }
          if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
          appendUTF8(decoded_, code);
          break;
        }
        default:  // \" \\ \/
          decoded_.push_back(escape);
      }
    }
  }

  int32_t readHex4() {
    if (pos_ + 4 > json_.size()) return -1;
    int32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hexDigit(json_[pos_ + static_cast<size_t>(i)]);
      if (digit < 0) return -1;
      code = code * 16 + digit;
    }
    pos_ += 4;
    return code;
  }

  std::string_view json_;
  const std::function<void(std::string_view, std::string_view)>& visit_;
  size_t pos_ = 0;
  // For each open container, whether it is an object.
  std::vector<bool> open_;
  bool expectKey_ = false;
  std::string key_;
  std::string decoded_;
};

}  // namespace

void forEachValueText(std::string_view json,
                      const std::function<void(std::string_view, std::string_view)>& visit) {
  ValueWalker(json, visit).walk();
}

}  // namespace sorrel
