#include "store/word_index.h"

#include <algorithm>

#include "format/words.h"

namespace sorrel {

namespace {

// Retired documents are dropped once they are this many and at least as many
// as the live ones: memory stays within about twice what the objects need,
// and the cost of dropping is spread over as many changes as it visits.
constexpr size_t kLeastRetiredToCompact = 4096;

}  // namespace

uint32_t WordIndex::wordID(std::string_view word) {
  auto found = words_.find(word);
  if (found != words_.end()) return found->second;
  const std::string& kept = wordTexts_.emplace_back(word);
  auto id = static_cast<uint32_t>(postings_.size());
  postings_.emplace_back();
  words_.emplace(kept, id);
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
  for (size_t i = 0; i < scratch_.size();) {
    uint32_t word = scratch_[i].first;
    uint32_t frequency = 0;
    for (; i < scratch_.size() && scratch_[i].first == word; ++i) frequency += scratch_[i].second;
    postings_[word].push_back({document, frequency});
  }
  totalLength_ += documents_.back().length;
  return document;
}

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
    positionDocuments_.push_back(addDocument(positionDocuments_.size(), json));
  }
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
      if (now != kRetired) list[out++] = {now, posting.frequency};
    }
    list.resize(out);
    if (list.capacity() > 2 * out + 4) list.shrink_to_fit();
  }
  for (uint32_t& document : positionDocuments_) document = renumbered[document];
  documents_ = std::move(kept);
  retired_ = 0;
}

const std::vector<WordIndex::Posting>& WordIndex::postings(std::string_view word) const {
  static const std::vector<Posting> kNone;
  auto found = words_.find(word);
  return found == words_.end() ? kNone : postings_[found->second];
}

WordIndex::Contents WordIndex::contents() const {
  Contents contents;
  for (const auto& [word, id] : words_) {
    std::vector<std::pair<size_t, uint32_t>> held;
    for (const Posting& posting : postings_[id]) {
      if (live(posting.document)) held.emplace_back(position(posting.document), posting.frequency);
    }
    if (held.empty()) continue;
    std::sort(held.begin(), held.end());
    contents.words.emplace(std::string(word), std::move(held));
  }
  for (uint32_t document : positionDocuments_) {
    contents.lengths.push_back(documents_[document].length);
    contents.stamps.push_back(documents_[document].stamp);
  }
  return contents;
}

}  // namespace sorrel
