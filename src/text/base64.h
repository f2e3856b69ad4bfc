#pragma once
// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and "=" padding: one encoder with the
// two line layouts in use, one decoder with a strict and a lenient way of reading.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuzudid::text {

enum class Base64Layout {
  // One line without breaks (certificates, passwords, hashes).
  singleLine,
  // Lines of 76 characters. Every full line is followed by CR LF, the last one too; a shorter
  // last line has no line break (the envelope).
  lines76CrLf,
};

std::string base64Encode(std::span<const unsigned char> bytes, Base64Layout layout = Base64Layout::singleLine);
std::string base64Encode(std::string_view bytes, Base64Layout layout = Base64Layout::singleLine);

// Strict reading. Blanks, tabs, CR and LF anywhere are skipped (clients may wrap lines); the
// final "=" padding may be left out. Any other character outside the alphabet, "=" before the
// end, or a length that cannot come from Base64 gives no value.
std::optional<std::string> base64Decode(std::string_view text);

// Lenient reading. Skips everything outside the alphabet (line breaks, blanks, "=" and any
// other character) and decodes the rest up to the end of the text; a dangling single
// character is dropped. Never fails.
std::vector<unsigned char> base64DecodeLenient(std::string_view text);

// The same lenient reading into the text's own buffer (the bytes never outgrow the text that
// holds them): returns how many bytes the first positions of text now hold.
std::size_t base64DecodeLenientInPlace(std::span<char> text);

// The lenient reading of a text that arrives in parts: the bytes of all parts fed, then
// finish(), are those base64DecodeLenient gives for the whole text, however it was cut. The
// bytes are appended to a string, which a caller can give room for a long value.
class Base64LenientDecoder {
 public:
  // Appends to out the bytes of every whole group of four characters seen so far.
  void feed(std::string_view part, std::string& out);
  // Appends what the last, unfinished group carries.
  void finish(std::string& out);

 private:
  std::string pending_;  // alphabet characters of a group not yet whole (at most 3)
};

}  // namespace zuzudid::text
