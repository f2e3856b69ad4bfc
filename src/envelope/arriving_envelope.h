#pragma once
// An envelope whose text arrives in parts (an answer read part by part from the network): each
// part is Base64-decoded as it comes into the archive, which gets its room once, and the entry
// is unpacked in pieces at the end. The text is never held whole, nor the unpacked document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "envelope/envelope.h"
#include "text/base64.h"

namespace zuzudid::envelope {

class ArrivingEnvelope {
 public:
  void add(std::string_view textPart);
  // Characters of text added so far.
  std::uint64_t textSize() const { return textSize_; }
  // Hands the bytes of the entry at index 0 to sink piece by piece, with the checks and errors
  // of TBase64ZipUtils::arquivoBase64ZipadoToSink (an empty text hands nothing over). Once.
  void entryTo(const TBase64ZipUtils::ChunkSink& sink, std::optional<std::uint64_t> maxInflatedBytes = std::nullopt);

 private:
  text::Base64LenientDecoder decoder_;
  std::string archive_;
  std::uint64_t textSize_ = 0;
};

}  // namespace zuzudid::envelope
