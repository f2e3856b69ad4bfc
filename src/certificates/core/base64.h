#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) for the certificate code.
#include <optional>
#include <string>
#include <string_view>

namespace zuzudid::certificates {

std::string base64Encode(std::string_view bytes);

// Decodes Base64 text. Blanks, tabs, CR and LF anywhere are skipped (clients may wrap lines);
// the final "=" padding may be left out. Any other character outside the alphabet, "=" before
// the end, or a length that cannot come from Base64 gives no value.
std::optional<std::string> base64Decode(std::string_view text);

} // namespace zuzudid::certificates
