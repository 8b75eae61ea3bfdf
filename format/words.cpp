#include "format/words.h"

#include <utf8proc.h>

#include <algorithm>

#include "format/json_values.h"
#include "format/unicode.h"
#include "format/word_stem.h"

namespace sorrel {

namespace {

// decodeChar, without a call for the ASCII characters most text is made of.
inline DecodedChar charAt(std::string_view text, size_t pos) {
  auto b = static_cast<unsigned char>(text[pos]);
  return b < 0x80 ? DecodedChar{b, 1, true} : decodeChar(text, pos);
}

bool isWordCharacter(const DecodedChar& ch) {
  if (!ch.valid) return false;
  int32_t c = ch.code;
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool isUpper(int32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return utf8proc_category(c) == UTF8PROC_CATEGORY_LU;
}

bool isLower(int32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return utf8proc_category(c) == UTF8PROC_CATEGORY_LL;
}

// Gives the stemmed, lower-cased form of text[from, to) to `word`, unless it
// is too long to be a word.
void emitForm(std::string_view piece, const std::function<void(std::string_view)>& word) {
  if (piece.empty() || piece.size() > kMaxWordBytes) return;
  std::string form = stemWord(toLower(piece));
  word(form);
}

size_t characters(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += static_cast<size_t>(charAt(text, i).width)) ++count;
  return count;
}

// Where the case changes inside a piece without underscores: before an
// upper-case letter that follows a lower-case one (uploadRetry), and before
// the last capital of a run of them that a lower-case letter follows
// (HTTPServer: HTTP, Server). A change that would leave a piece of one
// character is no boundary: GiB, IPv6 and IDs stay whole.
std::vector<size_t> caseBoundaries(std::string_view piece) {
  std::vector<size_t> found;
  int32_t before = 0, previous = 0;
  size_t previousAt = 0;
  for (size_t i = 0; i < piece.size();) {
    DecodedChar ch = charAt(piece, i);
    size_t at = i;
    i += static_cast<size_t>(ch.width);
    if (isUpper(ch.code) && isLower(previous)) {
      found.push_back(at);
    } else if (isLower(ch.code) && isUpper(previous) && isUpper(before)) {
      found.push_back(previousAt);
    }
    before = previous;
    previous = ch.code;
    previousAt = at;
  }
  std::vector<size_t> kept;
  size_t from = 0;
  for (size_t k = 0; k < found.size(); ++k) {
    size_t next = k + 1 < found.size() ? found[k + 1] : piece.size();
    if (characters(piece.substr(from, found[k] - from)) >= 2 &&
        characters(piece.substr(found[k], next - found[k])) >= 2) {
      kept.push_back(found[k]);
      from = found[k];
    }
  }
  return kept;
}

// One run of word characters: the whole (without leading and trailing
// underscores), then its parts when there are several. Parts are split at
// underscores and at changes of case.
void emitRun(std::string_view run, const std::function<void(std::string_view)>& word) {
  size_t first = run.find_first_not_of('_');
  if (first == std::string_view::npos) return;
  run = run.substr(first, run.find_last_not_of('_') - first + 1);
  emitForm(run, word);

  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= run.size()) {
    size_t end = run.find('_', start);
    if (end == std::string_view::npos) end = run.size();
    std::string_view piece = run.substr(start, end - start);
    size_t from = 0;
    for (size_t boundary : caseBoundaries(piece)) {
      parts.push_back(piece.substr(from, boundary - from));
      from = boundary;
    }
    if (!piece.empty()) parts.push_back(piece.substr(from));
    start = end + 1;
  }
  if (parts.size() < 2) return;
  for (std::string_view part : parts) emitForm(part, word);
}

// The first fourteen digits of a timestamp (year to second), as one number;
// fewer digits count as the start of the period they name, so 2025-03-01
// comes before 2025-03-01T09:30:00Z and fractions of seconds are left out.
uint64_t stampOf(std::string_view text) {
  uint64_t stamp = 0;
  int digits = 0;
  for (size_t i = 0; i < text.size() && digits < 14; ++i) {
    if (text[i] < '0' || text[i] > '9') continue;
    stamp = stamp * 10 + static_cast<uint64_t>(text[i] - '0');
    ++digits;
  }
  for (; digits > 0 && digits < 14; ++digits) stamp *= 10;
  return stamp;
}

}  // namespace

void forEachWord(std::string_view text, const std::function<void(std::string_view)>& word) {
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    DecodedChar ch = charAt(text, i);
    bool inWord = isWordCharacter(ch);
    if (inWord && start == std::string_view::npos) start = i;
    if (!inWord && start != std::string_view::npos) {
      emitRun(text.substr(start, i - start), word);
      start = std::string_view::npos;
    }
    i += static_cast<size_t>(ch.width);
  }
  if (start != std::string_view::npos) emitRun(text.substr(start), word);
}

uint32_t fieldWeight(std::string_view key) {
  if (key == "title" || key == "name") return 3;
  if (key == "tags" || key == "summary") return 2;
  return 1;
}

ObjectWords forEachObjectWord(std::string_view json,
                              const std::function<void(std::string_view, uint32_t)>& word) {
  ObjectWords found;
  forEachValueText(json, [&](std::string_view key, std::string_view text) {
    if (key == "created_at" && found.stamp == 0) found.stamp = stampOf(text);
    uint32_t weight = fieldWeight(key);
    forEachWord(text, [&](std::string_view form) { word(form, weight); });
  });
  return found;
}

std::vector<std::string> queryWords(std::string_view query) {
  std::vector<std::string> words;
  forEachWord(query, [&](std::string_view form) {
    if (std::find(words.begin(), words.end(), form) == words.end()) words.emplace_back(form);
  });
  return words;
}

}  // namespace sorrel
