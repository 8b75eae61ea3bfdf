/*
 * Checks OutputBuffer by feeding it known output in pieces of chosen sizes and comparing text()
 * with what should be kept. Up to the limit the text must equal the output; beyond it, the text is
 * split at the omitted-bytes line and both ends are compared with the source. The piece size
 * matters because append() takes different paths for filling the head, replacing the whole tail
 * and overwriting the ring.
 */
#include "actions/output_buffer.h"

#include <gtest/gtest.h>

#include <string_view>

namespace sorrel {
namespace {

constexpr size_t kHalf = kOutputKeptBytes / 2;

// Text that shows where each byte came from: no stretch of it repeats soon.
std::string numbered(size_t size) {
  // Builds "0,1,2,..." and trims it to the exact size, so the last number may be cut. A lost or
  // shifted byte in the buffer then shows as a mismatch.
  std::string text;
  text.reserve(size);
  for (size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ",";
  text.resize(size);
  return text;
}

OutputBuffer fed(const std::string& output, size_t chunk) {
  OutputBuffer buffer;
  // The last piece may be shorter, since substr stops at the end. chunk must not be 0, or the loop
  // would never advance.
  for (size_t at = 0; at < output.size(); at += chunk) {
    buffer.append(std::string_view(output).substr(at, chunk));
  }
  return buffer;
}

struct Cut {
  std::string head;
  uint64_t omitted = 0;
  std::string tail;
};

// Splits a shortened text at its omitted-bytes line.
bool splitAtOmission(const std::string& text, Cut& cut) {
  static constexpr std::string_view kOpen = "\n[... ", kClose = " bytes omitted ...]\n";
  for (size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at + 1)) {
    size_t digits = at + kOpen.size(), end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // Output that merely looks like the opening is passed over: at least one digit and the exact
    // closing text must follow.
    if (end == digits || text.compare(end, kClose.size(), kClose) != 0) continue;
    cut.head = text.substr(0, at);
    cut.omitted = std::stoull(text.substr(digits, end - digits));
    cut.tail = text.substr(end + kClose.size());
    return true;
  }
  return false;
}

TEST(OutputBuffer, KeepsUpTo1MiBWhole) {
  // Sizes on both sides of the edges: kHalf fills the head exactly, and one byte more is the first
  // to reach the tail.
  for (size_t size : {size_t{0}, size_t{1}, kHalf, kHalf + 1, kOutputKeptBytes}) {
    std::string output = numbered(size);
    for (size_t chunk : {size_t{1} << 16, size_t{7}, kOutputKeptBytes}) {
      if (chunk == 7 && size > kHalf + 1) continue;  // slow and adds nothing
      OutputBuffer buffer = fed(output, chunk);
      EXPECT_EQ(buffer.total(), size);
      EXPECT_EQ(buffer.text(), output) << size << " in pieces of " << chunk;
    }
  }
}

TEST(OutputBuffer, BeyondTheLimitKeepsBothEndsAndCountsTheRest) {
  // Pieces of 3 do not divide the half evenly, so some writes cross the end of the ring and wrap.
  // Pieces of 1000003 are longer than the half and replace the tail at once.
  struct Case {
    size_t size;
    size_t chunk;
  } cases[] = {
      {kOutputKeptBytes + 1, 65536},  {kOutputKeptBytes + 1, 1},
      {3 * kOutputKeptBytes, 65536},  {3 * kOutputKeptBytes, 1000003},
      {5 * kOutputKeptBytes + 17, 3}, {2 * kOutputKeptBytes, kOutputKeptBytes * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in pieces of " + std::to_string(c.chunk));
    std::string output = numbered(c.size);
    OutputBuffer buffer = fed(output, c.chunk);
    EXPECT_EQ(buffer.total(), c.size);
    std::string text = buffer.text();
    // The text is plain ASCII, so no character is cut and the omitted count is exactly the excess:
    // 1 for the first case.
    std::string omitted = std::to_string(c.size - kOutputKeptBytes);
    EXPECT_EQ(text, output.substr(0, kHalf) + "\n[... " + omitted + " bytes omitted ...]\n" +
                        output.substr(c.size - kHalf));
  }
}

// A character cut by either end is left out whole, so cutting adds no U+FFFD.
TEST(OutputBuffer, CutsFallBetweenCharacters) {
  const std::string characters[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const std::string& character : characters) {
    for (size_t shift = 0; shift < character.size(); ++shift) {
      SCOPED_TRACE(std::to_string(character.size()) + "-byte characters shifted by " +
                   std::to_string(shift));
      // The leading x's move the cut through every position in a character. With 3-byte characters
      // the head's 524288 bytes end 2, 1 or 0 bytes into a character for shifts 0, 1 and 2.
      std::string output(shift, 'x');
      while (output.size() < kOutputKeptBytes + 4096) output += character;
      output.append(shift % 2, 'y');
      std::string text = fed(output, 4096).text();
      EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);
      Cut cut;
      ASSERT_TRUE(splitAtOmission(text, cut));
      EXPECT_EQ(output.compare(0, cut.head.size(), cut.head), 0);
      EXPECT_EQ(output.compare(output.size() - cut.tail.size(), cut.tail.size(), cut.tail), 0);
      EXPECT_EQ(cut.head.size() + cut.omitted + cut.tail.size(), output.size());
      // At most three bytes are lost at each end, the largest part of a 4-byte character that a
      // cut can leave.
      EXPECT_GE(cut.head.size(), kHalf - 3);
      EXPECT_GE(cut.tail.size(), kHalf - 3);
    }
  }
}

TEST(OutputBuffer, BytesThatAreNotUTF8BecomeReplacementCharacters) {
  // The literals are split because b would otherwise be read as a further hex digit of \xFF. The
  // final \xC3 starts a character that never ends, so it is replaced too.
  EXPECT_EQ(fed("a\xFF"
                "b\xC3",
                1)
                .text(),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // Beyond the limit, in both ends kept.
  std::string output = "\xFF" + numbered(kOutputKeptBytes * 2) + "\xFE";
  Cut cut;
  ASSERT_TRUE(splitAtOmission(fed(output, 65536).text(), cut));
  // Three bytes of U+FFFD, then the first digit of the numbered text.
  EXPECT_EQ(cut.head.substr(0, 4),
            "\xEF\xBF\xBD"
            "0");
  EXPECT_EQ(cut.tail.substr(cut.tail.size() - 3), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace sorrel
