#include "actions/output_buffer.h"

#include <algorithm>

#include "format/unicode.h"

namespace sorrel {

namespace {

constexpr size_t kHalf = kOutputKeptBytes / 2;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// How many bytes a UTF-8 sequence that starts with `lead` declares; 0 for a
// byte that starts none.
size_t declaredLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The length of `head` without a multi-byte sequence that its end cuts short.
size_t endOfWholeCharacters(std::string_view head) {
  for (size_t back = 1; back <= 3 && back <= head.size(); ++back) {
    auto byte = static_cast<unsigned char>(head[head.size() - back]);
    if (isContinuation(byte)) continue;
    return declaredLength(byte) > back ? head.size() - back : head.size();
  }
  return head.size();
}

// Where the first character that `tail` holds whole begins: past the
// continuation bytes of a character that started before it.
size_t startOfWholeCharacters(std::string_view tail) {
  size_t skip = 0;
  while (skip < 3 && skip < tail.size() && isContinuation(static_cast<unsigned char>(tail[skip]))) {
    ++skip;
  }
  return skip;
}

}  // namespace

OutputBuffer::OutputBuffer() { head_.reserve(kHalf); }

void OutputBuffer::append(std::string_view bytes) {
  total_ += bytes.size();
  size_t toHead = std::min(bytes.size(), kHalf - head_.size());
  head_.append(bytes.substr(0, toHead));
  bytes.remove_prefix(toHead);
  if (bytes.empty()) return;
  // Only the last half of the limit can end up in the tail.
  if (bytes.size() >= kHalf) {
    tail_.assign(bytes.substr(bytes.size() - kHalf));
    tailStart_ = 0;
    return;
  }
  if (tail_.size() < kHalf) {
    size_t fits = std::min(bytes.size(), kHalf - tail_.size());
    tail_.append(bytes.substr(0, fits));
    bytes.remove_prefix(fits);
  }
  // The ring is full: overwrite the oldest bytes.
  while (!bytes.empty()) {
    size_t run = std::min(bytes.size(), kHalf - tailStart_);
    tail_.replace(tailStart_, run, bytes.substr(0, run));
    tailStart_ = (tailStart_ + run) % kHalf;
    bytes.remove_prefix(run);
  }
}

std::string OutputBuffer::text() const {
  std::string tail = tail_.substr(tailStart_) + tail_.substr(0, tailStart_);
  if (total_ <= kOutputKeptBytes) return toValidUTF8(head_ + tail);
  std::string_view head = std::string_view(head_).substr(0, endOfWholeCharacters(head_));
  std::string_view end = std::string_view(tail).substr(startOfWholeCharacters(tail));
  uint64_t omitted = total_ - head.size() - end.size();
  return toValidUTF8(head) + "\n[... " + std::to_string(omitted) + " bytes omitted ...]\n" +
         toValidUTF8(end);
}

}  // namespace sorrel
