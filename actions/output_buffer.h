// What is kept of a started program's output: all of it up to a limit, and
// beyond that its beginning and its end, in memory that never grows past the
// limit however much the program prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorrel {

// The most output bytes kept of one program run.
inline constexpr size_t kOutputKeptBytes = 1 << 20;

class OutputBuffer {
 public:
  OutputBuffer();

  // Takes the next bytes the program wrote.
  void append(std::string_view bytes);

  // Every byte taken so far.
  uint64_t total() const { return total_; }

  // The output as text. Up to kOutputKeptBytes it is all of it. Beyond, it is
  // the first half of the limit, the line "\n[... N bytes omitted ...]\n" and
  // the last half, where N is the number of bytes left out. The cuts fall on
  // character boundaries: a multi-byte character cut by either half is left
  // out whole (and counted in N), so a cut adds no replacement characters.
  // Bytes that are not valid UTF-8 in what is kept become U+FFFD.
  std::string text() const;

 private:
  // The first half of the limit, as it came.
  std::string head_;
  // The latest bytes after the head, in a ring of half the limit: when full,
  // the oldest byte is at tailStart_.
  std::string tail_;
  size_t tailStart_ = 0;
  uint64_t total_ = 0;
};

}  // namespace sorrel
