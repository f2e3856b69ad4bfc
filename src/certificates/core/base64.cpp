/*
 * Converts bytes to standard Base64 and back. Encoding packs each three bytes into a 24-bit value
 * and reads it out as four 6-bit indices into the alphabet, then pads a one- or two-byte tail with
 * "=". Decoding shifts each character's 6 bits into an accumulator and emits three bytes for every
 * four characters. At the end it checks the leftover character count against the "=" count seen.
 */
#include "certificates/core/base64.h"

#include <cstdint>

namespace zuzudid::certificates {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps one alphabet character to its 6-bit value. Any other character gives -1, including "=",
// which the decoder handles before calling this.
int decodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
} // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 input bytes reserve (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte left gives 8 bits, which fill two characters (6 bits, then 2 bits plus zeros), so two
  // "=" follow. For example, "M" (0x4D) encodes as "TQ==".
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int count = 0;     // alphabet characters in the current quantum
  int padding = 0;   // "=" seen so far
  for (unsigned char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int v = decodeChar(c);
    if (v < 0 || padding > 0) return std::nullopt;  // foreign character, or data after padding
    acc = (acc << 6) | std::uint32_t(v);
    if (++count == 4) {
      out += char((acc >> 16) & 0xFF);
      out += char((acc >> 8) & 0xFF);
      out += char(acc & 0xFF);
      acc = 0;
      count = 0;
    }
  }
  // Two leftover characters carry 12 bits, enough for one byte, and three carry 18 bits for two
  // bytes. A single character (6 bits) cannot make a byte, so it is rejected.
  switch (count) {
    case 0:
      if (padding != 0) return std::nullopt;
      break;
    case 2:
      if (padding != 0 && padding != 2) return std::nullopt;
      // The low 4 of the 12 bits are encoder padding and are dropped by the shift.
      out += char((acc >> 4) & 0xFF);
      break;
    case 3:
      if (padding != 0 && padding != 1) return std::nullopt;
      out += char((acc >> 10) & 0xFF);
      out += char((acc >> 2) & 0xFF);
      break;
    default:
      return std::nullopt;
  }
  return out;
}

} // namespace zuzudid::certificates
