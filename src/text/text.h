#pragma once
// Text conversions. Inside the program text is UTF-8 (std::string); the clients' rules count
// and cut by UTF-16 code units, and everything that leaves as "ANSI" bytes is Windows-1252.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zuzudid::text {

// Windows-1252 bytes -> UTF-8. The five bytes the code page leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls with the same value, as Windows does.
std::string ansiToUtf8(std::string_view ansi);

// UTF-8 -> Windows-1252 bytes. A character outside the code page becomes '?'.
// Invalid UTF-8 sequences also become '?' (one per byte that starts no valid sequence).
std::string utf8ToAnsi(std::string_view utf8);

// True when every character of utf8 exists in Windows-1252 (utf8ToAnsi loses nothing).
bool isAnsiRepresentable(std::string_view utf8);

// UTF-8 <-> UTF-16. Invalid input becomes U+FFFD; unpaired surrogates likewise.
std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);

// Latin-1 (ISO-8859-1) bytes <-> UTF-8: byte n is U+00nn. utf8ToLatin1 turns characters
// above U+00FF into '?'.
std::string latin1ToUtf8(std::string_view latin1);
std::string utf8ToLatin1(std::string_view utf8);

// Length in UTF-16 code units.
std::size_t utf16Length(std::string_view utf8);

// Copy(s, index, count) with 1-based index counting UTF-16 units, clamped as Delphi clamps:
// index < 1 counts as 1, a count running past the end stops at the end, index past the end
// gives "". Never splits a surrogate pair in the middle (a cut inside one drops that half).
std::string utf16Copy(std::string_view utf8, std::ptrdiff_t index, std::ptrdiff_t count);

// Pos(needle, haystack): 1-based position in UTF-16 units of the first occurrence, 0 if none
// (and 0 for an empty needle).
std::size_t utf16Pos(std::string_view needle, std::string_view haystack);

// The lines of a text (views into it): CR, LF or CR LF ends a line; a final line break adds no
// empty line.
std::vector<std::string_view> splitLines(std::string_view text);

// The C library's text for an errno value ("Permission denied", ...); thread-safe.
std::string systemErrorText(int errnum);

// What Delphi's Trim removes: the blank and every control character below it (U+0000..U+0020).
inline constexpr std::string_view kBlankAndControls{
    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F\x20",
    33};

// s without the characters of `chars` at either end: as a view into s, or as a string (with the
// default set, Delphi's Trim).
std::string_view trimView(std::string_view s, std::string_view chars = kBlankAndControls);
std::string trim(std::string_view s, std::string_view chars = kBlankAndControls);

// Upper/lower case of ASCII letters only (Delphi's UpperCase/LowerCase).
std::string asciiUpper(std::string_view s);
std::string asciiLower(std::string_view s);
// True when a and b differ at most in the case of ASCII letters.
bool asciiEqualsIgnoreCase(std::string_view a, std::string_view b);

// Upper/lower case of every letter (Delphi's AnsiUpperCase on Unicode text), for
// comparisons "without regard to case". One character maps to one character of the same
// UTF-16 length, so positions stay put ("ß" stays "ß"). Thread-safe; the process's locale
// does not matter.
std::string unicodeUpper(std::string_view utf8);
std::string unicodeLower(std::string_view utf8);

// True when haystack contains needle, compared without regard to case (Unicode letters).
// Every text contains the empty needle.
bool containsIgnoreCase(std::string_view haystack, std::string_view needle);

// Order of two texts without regard to case: their upper-case forms compared by UTF-16
// units. Returns -1, 0 or 1.
int compareIgnoreCase(std::string_view a, std::string_view b);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace zuzudid::text
