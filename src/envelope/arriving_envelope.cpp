#include "envelope/arriving_envelope.h"

#include <limits>
#include <span>

#include "envelope/zip_archive.h"
#include "settings/settings.h"
#include "support/secret_memory.h"

namespace zuzudid::envelope {

void ArrivingEnvelope::add(std::string_view textPart) {
  // Room for the whole archive is taken once: it never moves or is held twice as it grows.
  support::reserveForValue(archive_, archive_.size() + textPart.size() / 4 * 3 + 3,
                           std::numeric_limits<std::uint64_t>::max());
  decoder_.feed(textPart, archive_);
  textSize_ += textPart.size();
}

void ArrivingEnvelope::entryTo(const TBase64ZipUtils::ChunkSink& sink, std::optional<std::uint64_t> maxInflatedBytes) {
  if (textSize_ == 0) return;
  decoder_.finish(archive_);
  const ZipReader reader(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(archive_.data()), archive_.size()));
  reader.readEntryTo(0, maxInflatedBytes ? *maxInflatedBytes : currentSettings().maxInflatedBytes, sink);
  std::string().swap(archive_);
}

}  // namespace zuzudid::envelope
