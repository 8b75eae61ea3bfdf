// Unicode text rules shared by every subsystem: decoding where an invalid byte
// counts as one character, simple lower-casing, case-insensitive comparison,
// and trimming and splitting at Unicode white space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorrel {

// One decoded character. `valid` is false for a byte that starts no valid UTF-8
// sequence; such a byte is one character of width 1 and `code` holds the byte.
struct DecodedChar {
  int32_t code;
  int width;
  bool valid;
};

// Decodes the character starting at `pos` (pos < text.size()).
DecodedChar decodeChar(std::string_view text, size_t pos);

// Appends the UTF-8 encoding of a code point.
void appendUTF8(std::string& out, int32_t code);

// True for the Unicode White_Space characters.
bool isUnicodeSpace(int32_t code);

// Maps each character to its simple lower-case form (one code point to one).
// Invalid bytes are kept as they are.
std::string toLower(std::string_view text);

// Whether toLower changes a character beyond ASCII in `text`: when it does
// not, the lower-cased text is the text with its ASCII letters lower-cased.
bool lowersBeyondASCII(std::string_view text);

// Equal ignoring case: characters match when equal, or their simple lower-case
// forms are, or their simple upper-case forms are.
bool equalFold(std::string_view a, std::string_view b);

// Removes Unicode white space from both ends.
std::string_view trimSpace(std::string_view text);

// Splits at runs of Unicode white space; never yields empty pieces.
std::vector<std::string_view> splitSpace(std::string_view text);

// Replaces every byte that starts no valid UTF-8 sequence by U+FFFD.
std::string toValidUTF8(std::string_view text);

// True when the text is valid UTF-8 throughout.
bool isValidUTF8(std::string_view text);

}  // namespace sorrel
