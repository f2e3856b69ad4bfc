/*
 * Writes each byte as two digits from a 16-character set, high nibble first, with the separator
 * between pairs.
 */
#include "text/hex.h"

namespace zuzudid::text {

std::string hexEncode(std::span<const unsigned char> bytes, HexDigits digits, std::string_view separator) {
  const char* set = digits == HexDigits::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  if (bytes.empty()) return out;
  // Exact length: every pair plus one separator fewer; the empty return above keeps the
  // subtraction from wrapping. Three bytes with ":" reserve 8 characters.
  out.reserve(bytes.size() * (2 + separator.size()) - separator.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += separator;
    out += set[bytes[i] >> 4];
    out += set[bytes[i] & 15];
  }
  return out;
}

std::string hexEncode(std::string_view bytes, HexDigits digits, std::string_view separator) {
  return hexEncode(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
                   digits, separator);
}

}  // namespace zuzudid::text
