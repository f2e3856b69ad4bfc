#pragma once
// Base64 as the envelope writes and reads it.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuzudid::envelope {

// Standard alphabet with "=" padding, in lines of 76 characters. Every full line is followed
// by CR LF, the last one too; a shorter last line has no line break.
std::string base64EncodeLines(std::span<const unsigned char> bytes);

// Skips everything outside the alphabet (line breaks, blanks, "=" and any other character)
// and decodes the rest up to the end of the text; a dangling single character is dropped.
// Never fails.
std::vector<unsigned char> base64DecodeLenient(std::string_view text);

}  // namespace zuzudid::envelope
