/*
 * Encodes bytes as Base64 in lines of 76 characters, with CR LF after each full line, and decodes
 * Base64 leniently by skipping every byte outside the alphabet. Both use the standard alphabet
 * through one 256-entry table built at compile time. Each sizes its output once and then writes
 * through a raw pointer.
 */
#include "envelope/base64.h"

#include <array>
#include <cstdint>

namespace zuzudid::envelope {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kBytesPerLine = 57;  // 76 characters

constexpr std::array<unsigned char, 256> makeDecodeTable() {
  std::array<unsigned char, 256> t{};
  // 0xFF marks a byte outside the alphabet. The decoder tests only its high bit, so '=', CR, LF
  // and every other stray byte are skipped.
  for (auto& v : t) v = 0xFF;
  for (unsigned i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

inline char* encodeTriplet(const unsigned char* in, char* out) {
  const std::uint32_t v = (std::uint32_t(in[0]) << 16) | (std::uint32_t(in[1]) << 8) | in[2];
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[(v >> 12) & 0x3F];
  out[2] = kAlphabet[(v >> 6) & 0x3F];
  out[3] = kAlphabet[v & 0x3F];
  return out + 4;
}

}  // namespace

std::string base64EncodeLines(std::span<const unsigned char> bytes) {
  const std::size_t n = bytes.size();
  const std::size_t fullLines = n / kBytesPerLine;
  const std::size_t rest = n % kBytesPerLine;
  std::string out;
  // Example: 60 bytes give one full line (76 characters plus CR LF, 78) and 3 leftover bytes
  // making 4 characters, 82 in all. A length that is a multiple of 57 ends with CR LF.
  out.resize(fullLines * 78 + (rest + 2) / 3 * 4);
  const unsigned char* in = bytes.data();
  char* o = out.data();
  for (std::size_t line = 0; line < fullLines; ++line) {
    // 19 groups of three bytes make the 57 bytes of one line.
    for (int k = 0; k < 19; ++k, in += 3) o = encodeTriplet(in, o);
    *o++ = '\r';
    *o++ = '\n';
  }
  std::size_t left = rest;
  for (; left >= 3; left -= 3, in += 3) o = encodeTriplet(in, o);
  if (left > 0) {
    // Missing bytes count as zero, and their characters are then overwritten with '='. One
    // leftover byte gives two characters and "==", two bytes give three characters and "=".
    const unsigned char tail[3] = {in[0], left > 1 ? in[1] : static_cast<unsigned char>(0), 0};
    encodeTriplet(tail, o);
    o[3] = '=';
    if (left == 1) o[2] = '=';
  }
  return out;
}

std::vector<unsigned char> base64DecodeLenient(std::string_view text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  unsigned char* o = out.data();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::uint32_t acc = 0;
  int count = 0;  // characters in acc
  while (i < n) {
    // Fast path: four alphabet characters in a row, nothing pending.
    if (count == 0) {
      while (i + 4 <= n) {
        const unsigned a = kDecode[s[i]], b = kDecode[s[i + 1]], c = kDecode[s[i + 2]], d = kDecode[s[i + 3]];
        if ((a | b | c | d) & 0x80) break;
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
        i += 4;
      }
      if (i >= n) break;
    }
    const unsigned v = kDecode[s[i++]];
    if (v & 0x80) continue;
    acc = (acc << 6) | v;
    if (++count == 4) {
      o[0] = static_cast<unsigned char>(acc >> 16);
      o[1] = static_cast<unsigned char>(acc >> 8);
      o[2] = static_cast<unsigned char>(acc);
      o += 3;
      acc = 0;
      count = 0;
    }
  }
  // Two leftover characters carry one byte and three carry two; their low bits are padding. A
  // single leftover character holds no whole byte and is dropped.
  if (count == 2) {
    *o++ = static_cast<unsigned char>(acc >> 4);
  } else if (count == 3) {
    *o++ = static_cast<unsigned char>(acc >> 10);
    *o++ = static_cast<unsigned char>(acc >> 2);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace zuzudid::envelope
