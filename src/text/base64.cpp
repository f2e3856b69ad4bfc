#include "text/base64.h"

#include <array>
#include <cstdint>

namespace zuzudid::text {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kBytesPerLine = 57;  // 76 characters
constexpr unsigned char kNotInAlphabet = 0xFF;

constexpr std::array<unsigned char, 256> makeDecodeTable() {
  std::array<unsigned char, 256> t{};
  for (auto& v : t) v = kNotInAlphabet;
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

enum class Reading { strict, lenient };

// Decodes text into out (room for text.size() / 4 * 3 + 3 bytes); returns the end of what was
// written, or nullptr when a strict reading rejects the text. out may be the text itself: every
// byte is written after the characters it comes from were read, and never past them.
unsigned char* decodeInto(std::string_view text, Reading reading, unsigned char* o) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const bool strict = reading == Reading::strict;
  std::size_t i = 0;
  std::uint32_t acc = 0;
  int count = 0;    // alphabet characters in acc
  int padding = 0;  // "=" seen so far (strict reading only)
  while (i < n) {
    // Fast path: four alphabet characters in a row, nothing pending.
    if (count == 0 && padding == 0) {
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
    const unsigned char ch = s[i++];
    const unsigned v = kDecode[ch];
    if (v == kNotInAlphabet) {
      if (!strict) continue;
      if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
      if (ch != '=') return nullptr;
      ++padding;
      continue;
    }
    if (padding > 0) return nullptr;  // data after padding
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
  switch (count) {
    case 0:
      if (padding != 0) return nullptr;
      break;
    case 1:
      if (strict) return nullptr;
      break;  // a dangling character carries no whole byte
    case 2:
      if (padding != 0 && padding != 2) return nullptr;
      *o++ = static_cast<unsigned char>(acc >> 4);
      break;
    default:  // 3
      if (padding != 0 && padding != 1) return nullptr;
      *o++ = static_cast<unsigned char>(acc >> 10);
      *o++ = static_cast<unsigned char>(acc >> 2);
      break;
  }
  return o;
}

}  // namespace

std::string base64Encode(std::span<const unsigned char> bytes, Base64Layout layout) {
  const std::size_t n = bytes.size();
  const bool lines = layout == Base64Layout::lines76CrLf;
  const std::size_t fullLines = lines ? n / kBytesPerLine : 0;
  const std::size_t rest = lines ? n % kBytesPerLine : n;
  std::string out;
  out.resize(fullLines * 78 + (rest + 2) / 3 * 4);
  const unsigned char* in = bytes.data();
  char* o = out.data();
  for (std::size_t line = 0; line < fullLines; ++line) {
    for (std::size_t k = 0; k < kBytesPerLine / 3; ++k, in += 3) o = encodeTriplet(in, o);
    *o++ = '\r';
    *o++ = '\n';
  }
  std::size_t left = rest;
  for (; left >= 3; left -= 3, in += 3) o = encodeTriplet(in, o);
  if (left > 0) {
    const unsigned char tail[3] = {in[0], left > 1 ? in[1] : static_cast<unsigned char>(0), 0};
    encodeTriplet(tail, o);
    o[3] = '=';
    if (left == 1) o[2] = '=';
  }
  return out;
}

std::string base64Encode(std::string_view bytes, Base64Layout layout) {
  return base64Encode(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), layout);
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  auto* begin = reinterpret_cast<unsigned char*>(out.data());
  const unsigned char* end = decodeInto(text, Reading::strict, begin);
  if (end == nullptr) return std::nullopt;
  out.resize(static_cast<std::size_t>(end - begin));
  return out;
}

std::vector<unsigned char> base64DecodeLenient(std::string_view text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  const unsigned char* end = decodeInto(text, Reading::lenient, out.data());
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

std::size_t base64DecodeLenientInPlace(std::span<char> text) {
  auto* begin = reinterpret_cast<unsigned char*>(text.data());
  const unsigned char* end = decodeInto(std::string_view(text.data(), text.size()), Reading::lenient, begin);
  return static_cast<std::size_t>(end - begin);
}

void Base64LenientDecoder::feed(std::string_view part, std::string& out) {
  // The part is cut after its last character that completes a group: what comes before is
  // decoded now, the alphabet characters after it wait for the next part.
  const auto isLetter = [](char c) { return kDecode[static_cast<unsigned char>(c)] != kNotInAlphabet; };
  std::size_t letters = pending_.size();
  for (const char c : part) letters += isLetter(c) ? 1 : 0;
  if (letters < 4) {  // still no whole group
    for (const char c : part) {
      if (isLetter(c)) pending_.push_back(c);
    }
    return;
  }
  // At least one group is whole, so the letters left over (at most 3) all lie in this part.
  std::size_t cut = part.size();
  for (std::size_t owed = letters % 4; owed > 0;) {
    if (isLetter(part[--cut])) --owed;
  }
  std::string whole = std::move(pending_);
  whole.append(part.substr(0, cut));
  const std::size_t at = out.size();
  out.resize(at + whole.size() / 4 * 3 + 3);
  auto* begin = reinterpret_cast<unsigned char*>(out.data());
  const unsigned char* end = decodeInto(whole, Reading::lenient, begin + at);
  out.resize(static_cast<std::size_t>(end - begin));
  pending_.clear();
  for (const char c : part.substr(cut)) {
    if (isLetter(c)) pending_.push_back(c);
  }
}

void Base64LenientDecoder::finish(std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + 3);
  auto* begin = reinterpret_cast<unsigned char*>(out.data());
  const unsigned char* end = decodeInto(pending_, Reading::lenient, begin + at);
  out.resize(static_cast<std::size_t>(end - begin));
  pending_.clear();
}

}  // namespace zuzudid::text
