#pragma once
// The envelope's Base64 under its older names, for the envelope benchmark; the coder itself is
// text/base64.h, which new code includes directly.
#include "text/base64.h"

#include <span>
#include <string>

namespace zuzudid::envelope {

inline std::string base64EncodeLines(std::span<const unsigned char> bytes) {
  return text::base64Encode(bytes, text::Base64Layout::lines76CrLf);
}

using text::base64DecodeLenient;

}  // namespace zuzudid::envelope
