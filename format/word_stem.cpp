#include "format/word_stem.h"

namespace sorrel {

namespace {

bool isLetter(char c) { return c >= 'a' && c <= 'z'; }

bool isVowel(char c) {
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y';
}

bool endsWith(const std::string& word, std::string_view suffix) {
  return word.size() >= suffix.size() &&
         std::string_view(word).substr(word.size() - suffix.size()) == suffix;
}

// True when the first `length` bytes hold a vowel: "str" of "string" does
// not, so "string" is no form of a verb "str".
bool holdsVowel(const std::string& word, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (isVowel(word[i])) return true;
  }
  return false;
}

// After -ing or -ed: "stopp" becomes "stop" and "runn" "run", while "add",
// "pass", "call" and "buzz" keep their double letters as the bare words do.
void undouble(std::string& stem) {
  size_t n = stem.size();
  if (n < 4) return;
  char last = stem[n - 1];
  if (last == stem[n - 2] && isLetter(last) && !isVowel(last) && last != 'l' && last != 's' &&
      last != 'z') {
    stem.pop_back();
  }
}

}  // namespace

std::string stemWord(std::string_view word) {
  std::string stem(word);
  size_t n = stem.size();
  // Endings are stripped only after letters: "v2s" and "utf8" stay whole.
  if (n < 3 || !isLetter(stem[n - 1]) || !isLetter(stem[n - 2])) return stem;

  bool verbEnding = false;
  if (n > 4 && (endsWith(stem, "ies") || endsWith(stem, "ied")) && isLetter(stem[n - 4])) {
    stem.resize(n - 3);
    stem.push_back('y');  // retries, retried: retry
  } else if (endsWith(stem, "sses")) {
    stem.resize(n - 2);  // passes: pass
  } else if (n > 3 && endsWith(stem, "es") &&
             (stem[n - 3] == 's' || stem[n - 3] == 'x' || stem[n - 3] == 'z' ||
              (n > 4 && (stem[n - 3] == 'h') && (stem[n - 4] == 'c' || stem[n - 4] == 's')))) {
    stem.resize(n - 2);  // fixes: fix, caches: cach(e), uses: us(e)
  } else if (endsWith(stem, "s") && stem[n - 2] != 's' && stem[n - 2] != 'u' &&
             stem[n - 2] != 'i') {
    stem.resize(n - 1);  // tests: test; status, class and analysis stay
  } else if (n > 4 && endsWith(stem, "ing") && holdsVowel(stem, n - 3)) {
    stem.resize(n - 3);  // failing: fail; string and thing stay
    verbEnding = true;
  } else if (n > 3 && endsWith(stem, "ed") && !endsWith(stem, "eed") && holdsVowel(stem, n - 2)) {
    stem.resize(n - 2);  // failed: fail; need and speed stay
    verbEnding = true;
  }
  if (verbEnding) undouble(stem);
  // A final silent e goes, so cache, cached and caching meet at "cach".
  n = stem.size();
  if (n >= 3 && stem[n - 1] == 'e' && stem[n - 2] != 'e' && isLetter(stem[n - 2])) {
    stem.pop_back();
  }
  return stem;
}

}  // namespace sorrel
