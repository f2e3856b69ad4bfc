#pragma once
// The zip archive inside an envelope: written by us byte for byte, read through libzip so that
// any layout a zip writer makes can be read (stored or deflated entries, data descriptors, zip64).
#include "envelope/errors.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct zip;
struct zip_stat;

namespace zuzudid::envelope {

// One entry named entryName holding data, raw-deflated (libdeflate, whole buffer at once):
// local header (version 20, flags 0x0800, method 8, local DOS date and time, CRC-32 and sizes,
// no extra field), the data, the central directory record (made by 20 with host byte 0,
// external attributes 0, no comment) and the end record (no comment). Data of 4 GiB or more
// does not fit this layout and throws EZipException.
std::vector<unsigned char> writeSingleEntryZip(std::string_view entryName, std::span<const unsigned char> data);
// The same archive written into room of singleEntryZipBound() bytes; returns its length.
std::size_t writeSingleEntryZip(std::string_view entryName, std::span<const unsigned char> data, unsigned char* room);
std::size_t singleEntryZipBound(std::string_view entryName, std::size_t dataSize);

// The same, with the entry's bytes pulled piece by piece: nextChunk returns the next piece
// (valid until the following call) and an empty span at the end. The pieces are gathered
// before deflate; expectedSize sizes that buffer, and more or fewer bytes than expected are
// still packed correctly.
using ChunkSource = std::function<std::span<const unsigned char>()>;
std::vector<unsigned char> writeSingleEntryZip(std::string_view entryName, std::uint64_t expectedSize,
                                               const ChunkSource& nextChunk);

// A read-only view of an archive in memory. The bytes must outlive the reader.
class ZipReader {
 public:
  // Throws EZipException with libzip's text when the bytes are no readable zip archive.
  explicit ZipReader(std::span<const unsigned char> archive);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  std::uint64_t entryCount() const;

  // The bytes of the entry at index (0-based). Only stored (0) and deflated (8) entries are
  // read. Reading goes in chunks and stops with EZipException as soon as more than maxBytes
  // come out, whatever sizes the archive declares; a CRC or inflate failure throws too.
  // A deflated entry whose sizes are declared and plausible is inflated in one go.
  std::vector<unsigned char> readEntry(std::uint64_t index, std::uint64_t maxBytes) const;

  // The same bytes handed to sink piece by piece, never all held at once (beyond a whole
  // inflate of an entry of at most 1 MiB whose sizes are declared and plausible); the same
  // checks and errors. A fault may come after some pieces went to sink.
  using ChunkSink = std::function<void(const unsigned char* data, std::size_t size)>;
  void readEntryTo(std::uint64_t index, std::uint64_t maxBytes, const ChunkSink& sink) const;

 private:
  // The entry's details after the checks every reading makes.
  void statEntry(std::uint64_t index, struct zip_stat* st) const;
  // Whether the entry may be inflated in one piece: deflated, its sizes declared, plausible and
  // within maxBytes.
  bool inflatableWhole(const struct zip_stat* stat, std::uint64_t maxBytes) const;
  // Inflates such an entry into out (room for its declared size); false when anything does not
  // match (the chunked reading then decides, and names any fault).
  bool inflateWholeInto(std::uint64_t index, const struct zip_stat* stat, unsigned char* out) const;
  // The entry's compressed bytes where they lie in the archive, found through its central
  // directory; nothing for a layout this does not follow (zip64, damage), which libzip then reads.
  std::optional<std::span<const unsigned char>> compressedInPlace(std::uint64_t index,
                                                                  const struct zip_stat* stat) const;
  // The chunked reading: every bound and declared-size check, pieces of at most 1 MiB to sink.
  void readPieces(std::uint64_t index, const struct zip_stat* stat, std::uint64_t maxBytes,
                  const ChunkSink& sink) const;
  struct Discard {
    void operator()(zip* archive) const;
  };
  std::unique_ptr<zip, Discard> archive_;
  std::span<const unsigned char> archiveBytes_;  // the caller's, alive as long as the reader
  std::size_t archiveSize_ = 0;
};

}  // namespace zuzudid::envelope
