// Words as ranked search sees them, in objects and in queries. A word is a run
// of letters, digits and underscores; everything else (punctuation, symbols,
// white space) only separates words, so `Vec<u8>` holds the words vec and u8,
// and `a && b` the words a and b. Words are lower-cased and stemmed
// (stemWord). An identifier also counts as its parts, split at underscores and
// at changes of case: `test_upload_retry` holds test_upload_retry, test, upload
// and retry, and `UploadRetryTest` uploadretrytest, upload, retry and test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sorrel {

// Longer runs (encoded data, hashes) are no words anyone types; only their
// parts count, when those are short enough.
inline constexpr size_t kMaxWordBytes = 64;

// Calls `word` with every word form of a plain text, in order: each word,
// then its parts when it has more than one. The view lasts only for the call.
void forEachWord(std::string_view text, const std::function<void(std::string_view)>& word);

// What reading an object's words gives besides the words themselves.
struct ObjectWords {
  // Its "created_at" as one number of fourteen digits (20250301093000 for
  // 2025-03-01T09:30:00Z), for telling newer from older; 0 without one.
  uint64_t stamp = 0;
};

// Calls `word` with every word form in the values of the JSON object `json`
// (keys and punctuation are not words; escapes are undone) and the weight of
// the top-level key that holds it (fieldWeight).
ObjectWords forEachObjectWord(std::string_view json,
                              const std::function<void(std::string_view, uint32_t)>& word);

// How much a word counts where it stands: a title or name says what an object
// is about, tags and a summary say it briefly, every other value counts once.
uint32_t fieldWeight(std::string_view topLevelKey);

// The distinct word forms of a query, in the order they first occur.
std::vector<std::string> queryWords(std::string_view query);

}  // namespace sorrel
