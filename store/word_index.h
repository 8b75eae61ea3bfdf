// The word index of one collection: for every word form (words.h), the
// objects that hold it and how often (weighted by field), with each object's
// length and age. Ranked search reads it instead of reading every object.
//
// It follows the collection's positions: the collection tells it of every
// object that is added or changes (put) and of every removal (erase), so it is
// always current. Internally each version of an object is a document of its
// own: a change retires the old document and adds a new one, which keeps a
// change as cheap as the object is long; retired documents are dropped from
// the postings once they make up half of them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorrel {

class WordIndex {
 public:
  // One object holding a word: its document and the word's weighted count.
  struct Posting {
    uint32_t document;
    uint32_t frequency;
  };

  WordIndex() = default;
  WordIndex(WordIndex&&) noexcept = default;
  WordIndex& operator=(WordIndex&&) noexcept = default;

  // The object at `position` is now the JSON text `json`: a new object when
  // `position` is the number of objects, else a changed one.
  void put(size_t position, std::string_view json);
  // The object at `position` is gone; those after it move down by one.
  void erase(size_t position);

  // How many objects there are, and their summed weighted lengths.
  size_t objects() const { return positionDocuments_.size(); }
  uint64_t totalLength() const { return totalLength_; }

  // The postings of a word form; retired documents included (see live).
  const std::vector<Posting>& postings(std::string_view word) const;
  // The number of documents, retired ones included: a bound for arrays
  // indexed by document.
  size_t documents() const { return documents_.size(); }
  // Whether a document is the current version of an object.
  bool live(uint32_t document) const { return documents_[document].position != kRetired; }
  size_t position(uint32_t document) const { return documents_[document].position; }
  uint32_t length(uint32_t document) const { return documents_[document].length; }
  uint64_t stamp(uint32_t document) const { return documents_[document].stamp; }

  // Every word form with the (position, weighted count) of each object holding
  // it, sorted, and each object's length: for comparing two indexes in tests.
  struct Contents {
    std::map<std::string, std::vector<std::pair<size_t, uint32_t>>> words;
    std::vector<uint32_t> lengths;
    std::vector<uint64_t> stamps;
    bool operator==(const Contents&) const = default;
  };
  Contents contents() const;

 private:
  static constexpr uint32_t kRetired = UINT32_MAX;
  struct Document {
    uint32_t position;
    uint32_t length;
    uint64_t stamp;
  };

  uint32_t addDocument(size_t position, std::string_view json);
  void retire(uint32_t document);
  // Drops retired documents from the postings and numbers the rest anew.
  void compact();
  // The identifier of a word form, or kNoWord.
  uint32_t findWord(std::string_view word, size_t hash) const;
  // The identifier of a word form, which is added when new.
  uint32_t wordID(std::string_view word);
  std::string_view wordText(uint32_t word) const;
  void growTable();

  static constexpr uint32_t kNoWord = UINT32_MAX;
  // The word forms, their bytes one after another (word w is from
  // wordStarts_[w] to wordStarts_[w + 1]), and a hash of each. Hundreds of
  // thousands of mostly short, mostly unique words (identifiers, dates) cost a
  // fraction of what a node-based map spends on them.
  std::string wordBytes_;
  std::vector<uint32_t> wordStarts_ = {0};
  std::vector<uint32_t> wordHashes_;
  // Open addressing with linear probing: word identifiers plus one; 0 is free.
  std::vector<uint32_t> table_;
  std::vector<std::vector<Posting>> postings_;
  std::vector<Document> documents_;
  std::vector<uint32_t> positionDocuments_;
  uint64_t totalLength_ = 0;
  size_t retired_ = 0;
  // Scratch for one document's words, kept to spare allocations.
  std::vector<std::pair<uint32_t, uint32_t>> scratch_;
};

}  // namespace sorrel
