// A light stemmer for English words: the forms a person writes of one word
// (fails, failing, failed; retry, retries, retried; cache, caches, cached,
// caching) come to one stem, so a search matches them leniently. It strips
// only plural and verb endings, never changes a word's meaning as a heavier
// stemmer would (general and generous stay apart), and leaves words with
// characters beyond ASCII letters at their end as they are.
#pragma once

#include <string>
#include <string_view>

namespace sorrel {

// The stem of a lower-cased word. Stems are for matching, not for reading:
// "cache" stems to "cach".
std::string stemWord(std::string_view word);

}  // namespace sorrel
