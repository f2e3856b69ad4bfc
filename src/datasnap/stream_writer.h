#pragma once
// Writer of the DBX stream: no blanks anywhere, strings in Latin-1 with JSON-style escapes
// (what a Delphi DBX writer emits), data blocks as {"data":[N,<bytes>]}.
#include <cstdint>
#include <string>
#include <string_view>

#include "datasnap/value.h"

namespace zuzudid::datasnap {

// Appends the quoted form of a UTF-8 text: '"' '\' BS FF LF CR TAB as two-character escapes,
// U+0020..U+00FF as one raw byte each, every other UTF-16 code unit as \uXXXX (upper-case).
void appendQuoted(std::string& out, std::string_view utf8);

// Appends {"data":[N,<bytes>]}; with padTo the count is followed by blanks up to that width.
void appendData(std::string& out, std::int64_t signedCount, std::string_view bytes, std::size_t padTo = 0);

// Appends a whole value; a Data value is written as the array [N,<bytes>].
void appendValue(std::string& out, const Value& value);

}  // namespace zuzudid::datasnap
