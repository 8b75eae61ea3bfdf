// Ranked search: the objects of one or more collections that hold at least
// one of a query's words, most relevant first (relevance.h gives the score and
// the order). The statistics that weigh a word (how many objects there are,
// how many hold the word, their mean length) are taken over a pool of
// collections that a tool searches together, so that the scores of all its
// lists are on one scale and lists drawn from several collections can be
// merged by score.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/relevance.h"
#include "store/collection.h"

namespace sorrel {

class WordRanking {
 public:
  // Reads the query's words and the statistics of `pool`.
  WordRanking(const std::vector<const Collection*>& pool, std::string_view query);

  // A collection whose objects may be results, and which of them: every
  // object unless `keep` (given a position) says otherwise.
  struct Source {
    const Collection* collection;
    std::function<bool(size_t)> keep;
  };
  // A ranked object: the index of its source and its position there.
  struct Hit {
    size_t source;
    size_t position;
  };

  // The kept objects of `sources` that hold at least one query word, most
  // relevant first, at most `count` of them (all when 0). A full tie goes to
  // the object later in the sources taken in order. `*matched`, when given,
  // is set to how many objects matched in all.
  std::vector<Hit> rank(const std::vector<Source>& sources, size_t count,
                        size_t* matched = nullptr) const;

 private:
  // The score of every document of a collection (0 for those holding no
  // query word), worked out once per collection: a tool may rank one
  // collection for several lists.
  const std::vector<double>& scoresOf(const Collection& collection) const;

  std::vector<std::string> words_;
  std::vector<double> rarity_;
  CorpusStatistics corpus_;
  mutable std::unordered_map<const Collection*, std::vector<double>> scores_;
};

}  // namespace sorrel
