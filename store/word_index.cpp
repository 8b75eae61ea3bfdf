/*
 * Keeps, for each word, a list of the documents that hold it with their weighted frequencies. A
 * put gives the object a new document number, and positionDocuments_ maps its present position to
 * that number, so objects can change position without the lists being touched. Replaced or erased
 * objects only have their document marked retired; their postings remain until compact() drops
 * them and renumbers the rest. Words get their ids through an open-addressed hash table and keep
 * them through compaction.
 */
#include "store/word_index.h"

#include <algorithm>
#include <functional>

#include "format/words.h"

namespace sorrel {

namespace {

// Retired documents are dropped once they are this many and at least as many
// as the live ones: memory stays within about twice what the objects need,
// and the cost of dropping is spread over as many changes as it visits.
constexpr size_t kLeastRetiredToCompact = 4096;

}  // namespace

// Word i ends where word i + 1 starts, so wordStarts_ needs one entry more than there are words.
// The view points into wordBytes_ and may dangle once another word is added.
std::string_view WordIndex::wordText(uint32_t word) const {
  return std::string_view(wordBytes_)
      .substr(wordStarts_[word], wordStarts_[word + 1] - wordStarts_[word]);
}

// Slots hold id + 1, so 0 marks an empty slot and ends the probe. The kept hash is compared first,
// which spares reading the bytes of most other words.
uint32_t WordIndex::findWord(std::string_view word, size_t hash) const {
  if (table_.empty()) return kNoWord;
  size_t mask = table_.size() - 1;
  for (size_t slot = hash & mask; table_[slot] != 0; slot = (slot + 1) & mask) {
    uint32_t id = table_[slot] - 1;
    if (wordHashes_[id] == static_cast<uint32_t>(hash) && wordText(id) == word) return id;
  }
  return kNoWord;
}

// Sizes go 1024, 2048, 4096 and so on: they must stay powers of two, since slots are chosen by
// masking with size - 1.
void WordIndex::growTable() {
  // At most half full, so that probes stay short.
  std::vector<uint32_t> grown(std::max<size_t>(1024, table_.size() * 2), 0);
  size_t mask = grown.size() - 1;
  for (uint32_t id = 0; id < wordHashes_.size(); ++id) {
    size_t slot = wordHashes_[id] & mask;
    while (grown[slot] != 0) slot = (slot + 1) & mask;
    grown[slot] = id + 1;
  }
  table_ = std::move(grown);
}

uint32_t WordIndex::wordID(std::string_view word) {
  // The low 32 bits of the hash choose the slot, so a grown table can be
  // filled again from the kept hashes.
  size_t hash = static_cast<uint32_t>(std::hash<std::string_view>{}(word));
  uint32_t found = findWord(word, hash);
  if (found != kNoWord) return found;
  auto id = static_cast<uint32_t>(wordHashes_.size());
  wordBytes_.append(word);
  wordStarts_.push_back(static_cast<uint32_t>(wordBytes_.size()));
  wordHashes_.push_back(static_cast<uint32_t>(hash));
  postings_.emplace_back();
  if (2 * wordHashes_.size() > table_.size()) growTable();
  size_t mask = table_.size() - 1;
  size_t slot = hash & mask;
  while (table_[slot] != 0) slot = (slot + 1) & mask;
  table_[slot] = id + 1;
  return id;
}

uint32_t WordIndex::addDocument(size_t position, std::string_view json) {
  scratch_.clear();
  uint64_t length = 0;
  ObjectWords read = forEachObjectWord(json, [&](std::string_view form, uint32_t weight) {
    scratch_.emplace_back(wordID(form), weight);
    length += weight;
  });
  std::sort(scratch_.begin(), scratch_.end());
  auto document = static_cast<uint32_t>(documents_.size());
  documents_.push_back({static_cast<uint32_t>(position),
                        static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX)), read.stamp});
  // Sorting has put equal words side by side, so each word gets one posting with its weights
  // summed: (3,2), (7,1), (7,4) gives word 3 frequency 2 and word 7 frequency 5. Document numbers
  // only rise here, which keeps the lists in document order.
  for (size_t i = 0; i < scratch_.size();) {
    uint32_t word = scratch_[i].first;
    uint32_t frequency = 0;
    for (; i < scratch_.size() && scratch_[i].first == word; ++i) frequency += scratch_[i].second;
    postings_[word].push_back({document, frequency});
  }
  totalLength_ += documents_.back().length;
  return document;
}

// Must run once per document, or its length and the retired count are taken twice. The postings
// stay, so readers of a list have to skip retired documents.
void WordIndex::retire(uint32_t document) {
  totalLength_ -= documents_[document].length;
  documents_[document].position = kRetired;
  ++retired_;
}

void WordIndex::put(size_t position, std::string_view json) {
  if (position < positionDocuments_.size()) {
    retire(positionDocuments_[position]);
    positionDocuments_[position] = addDocument(position, json);
  } else {
    // Whatever position was passed, the object lands at the next free one.
    positionDocuments_.push_back(addDocument(positionDocuments_.size(), json));
  }
  // With 100 live objects this waits for 4096 retired documents, with 10,000 for 10,000.
  if (retired_ >= kLeastRetiredToCompact && retired_ >= positionDocuments_.size()) compact();
}

void WordIndex::erase(size_t position) {
  if (position >= positionDocuments_.size()) return;
  retire(positionDocuments_[position]);
  positionDocuments_.erase(positionDocuments_.begin() + static_cast<std::ptrdiff_t>(position));
  for (size_t p = position; p < positionDocuments_.size(); ++p) {
    documents_[positionDocuments_[p]].position = static_cast<uint32_t>(p);
  }
  if (retired_ >= kLeastRetiredToCompact && retired_ >= positionDocuments_.size()) compact();
}

void WordIndex::compact() {
  // Entries left at kRetired mark documents to drop. With document 1 of 0, 1 and 2 retired, 0
  // stays 0 and 2 becomes 1.
  std::vector<uint32_t> renumbered(documents_.size(), kRetired);
  std::vector<Document> kept;
  kept.reserve(positionDocuments_.size());
  for (uint32_t d = 0; d < documents_.size(); ++d) {
    if (documents_[d].position == kRetired) continue;
    renumbered[d] = static_cast<uint32_t>(kept.size());
    kept.push_back(documents_[d]);
  }
  // Renumbering in the old order keeps every posting list in document order.
  for (std::vector<Posting>& list : postings_) {
    size_t out = 0;
    for (const Posting& posting : list) {
      uint32_t now = renumbered[posting.document];
      // Filtering in place works because `out` never passes the posting being read.
      if (now != kRetired) list[out++] = {now, posting.frequency};
    }
    list.resize(out);
    if (list.capacity() > 2 * out + 4) list.shrink_to_fit();
  }
  // Only live documents stand here, so no entry becomes kRetired.
  for (uint32_t& document : positionDocuments_) document = renumbered[document];
  documents_ = std::move(kept);
  retired_ = 0;
}

const std::vector<WordIndex::Posting>& WordIndex::postings(std::string_view word) const {
  static const std::vector<Posting> kNone;
  uint32_t found = findWord(word, static_cast<uint32_t>(std::hash<std::string_view>{}(word)));
  return found == kNoWord ? kNone : postings_[found];
}

WordIndex::Contents WordIndex::contents() const {
  Contents contents;
  for (uint32_t id = 0; id < postings_.size(); ++id) {
    std::vector<std::pair<size_t, uint32_t>> held;
    for (const Posting& posting : postings_[id]) {
      if (live(posting.document)) held.emplace_back(position(posting.document), posting.frequency);
    }
    if (held.empty()) continue;
    // Document order is not position order: an object put again at position 0 has the highest
    // document number.
    std::sort(held.begin(), held.end());
    contents.words.emplace(std::string(wordText(id)), std::move(held));
  }
  for (uint32_t document : positionDocuments_) {
    contents.lengths.push_back(documents_[document].length);
    contents.stamps.push_back(documents_[document].stamp);
  }
  return contents;
}

}  // namespace sorrel
