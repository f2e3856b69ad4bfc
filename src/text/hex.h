#pragma once
// Bytes as hexadecimal text: two digits a byte, upper or lower case, with an optional separator
// between the pairs.
#include <span>
#include <string>
#include <string_view>

namespace zuzudid::text {

enum class HexDigits { upper, lower };

std::string hexEncode(std::span<const unsigned char> bytes, HexDigits digits = HexDigits::upper,
                      std::string_view separator = {});
std::string hexEncode(std::string_view bytes, HexDigits digits = HexDigits::upper, std::string_view separator = {});

}  // namespace zuzudid::text
