/*
 * Writes single-entry zip archives by hand and reads archives through libzip, with libdeflate
 * doing the deflate work on both sides. Writing deflates the whole payload into a buffer sized by
 * singleEntryZipBound and then fills in the local header, central directory and end record around
 * it. No zip64 records are written, so every size must stay below 4 GiB. ZipReader keeps a view of
 * the caller's bytes and inflates an entry in one libdeflate call when its declared size is
 * believable, otherwise piece by piece through zip_fread with the bound checked at each piece.
 */
#include "envelope/zip_archive.h"
#include "support/fresh_pages.h"
#include "support/owned_ptr.h"

#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

namespace zuzudid::envelope {
namespace {

constexpr std::uint16_t kVersion = 20;
// Bit 11 of the general purpose flags, which marks the entry name as UTF-8.
constexpr std::uint16_t kFlagUtf8Name = 0x0800;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;  // the value zip64 reserves; sizes stay below
// The answer's deflate level: what the envelope benchmark shows best for time and size together
// (on PDF-like data level 1 is about 30 % faster than 6 and under 1 % larger, and no larger than
// zlib at 6).
constexpr int kDeflateLevel = 1;

inline unsigned char* put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  return p + 2;
}

inline unsigned char* put32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
  return p + 4;
}

struct DosDateTime {
  std::uint16_t time;
  std::uint16_t date;
};

// The local date and time now, in MS-DOS form (two-second steps, years from 1980).
DosDateTime dosNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Dates before 1980 cannot be written in DOS form and become its earliest date. Years past 2107
  // are held at 127.
  if (tm.tm_year < 80) return {0, (1 << 5) | 1};  // 1980-01-01 00:00:00
  const int year = std::min(tm.tm_year - 80, 127);
  // Example: 14:30:45 gives time (14 << 11) | (30 << 5) | 22, the seconds halved.
  return {static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2)),
          static_cast<std::uint16_t>((year << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday)};
}

template <class T, void (*Free)(T*)>
struct LibdeflateFree {
  void operator()(T* p) const { Free(p); }
};
using Compressor =
    std::unique_ptr<libdeflate_compressor, LibdeflateFree<libdeflate_compressor, libdeflate_free_compressor>>;
using Decompressor =
    std::unique_ptr<libdeflate_decompressor, LibdeflateFree<libdeflate_decompressor, libdeflate_free_decompressor>>;

// One compressor and one decompressor per thread, made on first use: their tables are large,
// and fresh memory on every call costs more than the work.
libdeflate_compressor* threadCompressor() {
  // A failed allocation leaves a null pointer that stays for the thread, so every later call on
  // that thread throws.
  thread_local Compressor compressor(libdeflate_alloc_compressor(kDeflateLevel));
  if (!compressor) throw EZipException("Cannot start the deflate compressor: out of memory");
  return compressor.get();
}

libdeflate_decompressor* threadDecompressor() {
  // May be null when allocation failed; inflateWholeInto then gives up and the entry is read in
  // pieces.
  thread_local Decompressor decompressor(libdeflate_alloc_decompressor());
  return decompressor.get();
}

std::string libzipText(zip_error_t* error) { return zip_error_strerror(error); }

std::string libzipText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

std::vector<unsigned char> writeSingleEntryZip(std::string_view entryName, std::uint64_t expectedSize,
                                               const ChunkSource& nextChunk) {
  // Deflate works on the whole entry at once: the pieces are gathered first.
  std::vector<unsigned char> whole;
  // Capped, because the expected size only hints at the room and may exceed what any entry can
  // hold.
  whole.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expectedSize, kMax32)));
  // An empty span ends the input, so a source may return one only when its data is done.
  for (std::span<const unsigned char> chunk = nextChunk(); !chunk.empty(); chunk = nextChunk()) {
    // Checked before inserting, so the buffer never grows past the limit; a total of exactly
    // 0xFFFFFFFF is refused as well.
    if (whole.size() + chunk.size() >= kMax32) {
      throw EZipException("Cannot pack " + std::to_string(whole.size() + chunk.size()) +
                          " bytes: a zip entry holds less than 4 GiB");
    }
    whole.insert(whole.end(), chunk.begin(), chunk.end());
  }
  return writeSingleEntryZip(entryName, whole);
}

std::size_t singleEntryZipBound(std::string_view entryName, std::size_t dataSize) {
  if (dataSize >= kMax32) {
    throw EZipException("Cannot pack " + std::to_string(dataSize) + " bytes: a zip entry holds less than 4 GiB");
  }
  const std::size_t nameLen = entryName.size();
  // Local header and name, the worst-case deflate output, central header and name, and end record.
  // For example, a 7-character name adds 30 + 7 + 46 + 7 + 22 = 112 bytes to the deflate bound.
  return kLocalHeaderSize + nameLen + libdeflate_deflate_compress_bound(threadCompressor(), dataSize) +
         kCentralHeaderSize + nameLen + kEndRecordSize;
}

std::vector<unsigned char> writeSingleEntryZip(std::string_view entryName, std::span<const unsigned char> data) {
  std::vector<unsigned char> out(singleEntryZipBound(entryName, data.size()));
  out.resize(writeSingleEntryZip(entryName, data, out.data()));
  return out;
}

std::size_t writeSingleEntryZip(std::string_view entryName, std::span<const unsigned char> data, unsigned char* room) {
  // The bound is computed again here, so room must hold at least singleEntryZipBound bytes for the
  // same name and size.
  const std::size_t roomSize = singleEntryZipBound(entryName, data.size());
  libdeflate_compressor* compressor = threadCompressor();
  const std::size_t nameLen = entryName.size();
  const std::size_t dataAt = kLocalHeaderSize + nameLen;
  const std::size_t tail = kCentralHeaderSize + nameLen + kEndRecordSize;
  // Deflate gets exactly the room between the local header and the tail, and the central directory
  // then follows the data directly.
  const std::size_t bound = roomSize - dataAt - tail;
  unsigned char* const begin = room;
  const std::size_t compressed =
      libdeflate_deflate_compress(compressor, data.data(), data.size(), begin + dataAt, bound);
  if (compressed == 0) throw EZipException("Deflate failed: the output does not fit its bound");
  if (compressed >= kMax32) throw EZipException("Cannot pack: the compressed entry reaches 4 GiB");
  const std::uint64_t total = data.size();
  // The CRC is of the uncompressed data. Sizes and CRC are known before any header is written, so
  // no data descriptor follows the data.
  const std::uint32_t crc = libdeflate_crc32(0, data.data(), data.size());

  const auto crc32v = crc;
  const auto csize = static_cast<std::uint32_t>(compressed);
  const auto usize = static_cast<std::uint32_t>(total);
  const DosDateTime when = dosNow();
  const auto name16 = static_cast<std::uint16_t>(nameLen);

  // The local header goes in front of the data already written at dataAt. With no extra field it
  // ends exactly there.
  unsigned char* p = begin;
  p = put32(p, 0x04034b50);
  p = put16(p, kVersion);  // version needed to extract
  p = put16(p, kFlagUtf8Name);
  p = put16(p, kMethodDeflate);
  p = put16(p, when.time);
  p = put16(p, when.date);
  p = put32(p, crc32v);
  p = put32(p, csize);
  p = put32(p, usize);
  p = put16(p, name16);
  p = put16(p, 0);  // extra field length
  std::memcpy(p, entryName.data(), nameLen);

  const std::size_t centralAt = dataAt + compressed;
  p = begin + centralAt;
  p = put32(p, 0x02014b50);
  p = put16(p, kVersion);  // made by: version 2.0, host byte 0
  p = put16(p, kVersion);  // needed to extract
  p = put16(p, kFlagUtf8Name);
  p = put16(p, kMethodDeflate);
  p = put16(p, when.time);
  p = put16(p, when.date);
  p = put32(p, crc32v);
  p = put32(p, csize);
  p = put32(p, usize);
  p = put16(p, name16);
  p = put16(p, 0);  // extra field length
  p = put16(p, 0);  // comment length
  p = put16(p, 0);  // disk number start
  p = put16(p, 0);  // internal attributes
  p = put32(p, 0);  // external attributes
  p = put32(p, 0);  // offset of the local header
  std::memcpy(p, entryName.data(), nameLen);
  p += nameLen;

  const std::size_t centralSize = kCentralHeaderSize + nameLen;
  // The returned length is dataAt + compressed + the central header with its name + 22 bytes of
  // end record.
  p = put32(p, 0x06054b50);
  p = put16(p, 0);  // this disk
  p = put16(p, 0);  // disk of the central directory
  p = put16(p, 1);  // entries on this disk
  p = put16(p, 1);  // entries in all
  p = put32(p, static_cast<std::uint32_t>(centralSize));
  p = put32(p, static_cast<std::uint32_t>(centralAt));
  p = put16(p, 0);  // comment length
  return static_cast<std::size_t>(p - begin);
}

void ZipReader::Discard::operator()(zip* archive) const { zip_discard(archive); }

// archiveBytes_ is a view of the caller's bytes that compressedInPlace reads directly, so those
// bytes must stay alive and unchanged as long as the reader.
ZipReader::ZipReader(std::span<const unsigned char> archive) : archiveBytes_(archive), archiveSize_(archive.size()) {
  zip_error_t error;
  zip_error_init(&error);
  // The source is the archive's once it opens; until then it is ours to free.
  support::OwnedPtr<zip_source_t, zip_source_free> source(
      zip_source_buffer_create(archive.data(), archive.size(), 0, &error));
  if (!source) {
    const std::string text = libzipText(&error);
    zip_error_fini(&error);
    throw EZipException("Cannot read the zip archive: " + text);
  }
  zip_t* za = zip_open_from_source(source.get(), ZIP_RDONLY, &error);
  if (za == nullptr) {
    const std::string text = libzipText(&error);
    zip_error_fini(&error);
    throw EZipException("Cannot read the zip archive: " + text);
  }
  // From here the source belongs to the archive. Discard drops the archive without writing
  // anything back.
  static_cast<void>(source.release());
  zip_error_fini(&error);
  archive_.reset(za);
}

ZipReader::~ZipReader() = default;

std::uint64_t ZipReader::entryCount() const {
  const zip_int64_t n = zip_get_num_entries(archive_.get(), 0);
  // A negative count, libzip's failure, reads as no entries.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

void ZipReader::statEntry(std::uint64_t index, struct zip_stat* stat) const {
  if (index >= entryCount()) {
    throw EZipException("The zip archive has no entry at index " + std::to_string(index));
  }
  zip_stat_t& st = *stat;
  zip_stat_init(&st);
  if (zip_stat_index(archive_.get(), index, 0, &st) != 0) {
    throw EZipException("Cannot read zip entry " + std::to_string(index) + ": " +
                        libzipText(zip_get_error(archive_.get())));
  }
  // The method is checked only when libzip reports it; any other method is refused here before a
  // byte is read.
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
    throw EZipException("Cannot read zip entry " + std::to_string(index) + ": " + libzipText(ZIP_ER_COMPNOTSUPP) +
                        " (method " + std::to_string(st.comp_method) + ")");
  }
}

void ZipReader::readEntryTo(std::uint64_t index, std::uint64_t maxBytes, const ChunkSink& sink) const {
  zip_stat_t st;
  statEntry(index, &st);
  // Whole in memory only while that is small: a declared size is a claim, not a promise, and a
  // few calls at once must not make the server hold what their entries claim.
  constexpr std::uint64_t kWholeAtMost = 1u << 20;
  if ((st.valid & ZIP_STAT_SIZE) && st.size <= kWholeAtMost && inflatableWhole(&st, maxBytes)) {
    const support::FreshPages whole(static_cast<std::size_t>(st.size));
    // If the one-call inflate fails for any reason, the entry is read again in pieces, and that
    // read reports the actual error. An empty entry never calls sink.
    if (inflateWholeInto(index, &st, whole.data())) {
      if (whole.size() > 0) sink(whole.data(), whole.size());
      return;
    }
  }
  readPieces(index, &st, maxBytes, sink);
}

void ZipReader::readPieces(std::uint64_t index, const struct zip_stat* stat, std::uint64_t maxBytes,
                           const ChunkSink& sink) const {
  const zip_stat_t& st = *stat;
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_.get(), index, 0));
  if (!file) {
    throw EZipException("Cannot read zip entry " + std::to_string(index) + ": " +
                        libzipText(zip_get_error(archive_.get())));
  }
  const bool sizeKnown = (st.valid & ZIP_STAT_SIZE) != 0;
  constexpr std::size_t kChunk = 1u << 20;
  const support::FreshPages buffer(kChunk);
  std::uint64_t used = 0;
  while (true) {
    // At most one byte past the bound, so that an entry of exactly maxBytes passes.
    const std::uint64_t left = maxBytes - used;
    // Example: maxBytes 10 with nothing read asks for 11 bytes; getting 11 makes used 11 and
    // throws below. A bound of UINT64_MAX is used as is, so that left + 1 does not wrap to 0.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left == UINT64_MAX ? left : left + 1));
    const zip_int64_t got = zip_fread(file.get(), buffer.data(), want);
    if (got < 0) {
      throw EZipException("Cannot read zip entry " + std::to_string(index) + ": " +
                          libzipText(zip_file_get_error(file.get())));
    }
    if (got == 0) break;
    used += static_cast<std::uint64_t>(got);
    if (used > maxBytes) {
      throw EDocumentTooLarge("The zip entry inflates to more than " + std::to_string(maxBytes) +
                              " bytes, the largest document allowed (MAX_INFLATED_BYTES)");
    }
    // A declared size counts only when libzip has one. Pieces already handed to sink stay
    // delivered when either check throws.
    if (sizeKnown && used > st.size) {
      throw EZipException("Cannot read zip entry " + std::to_string(index) + ": " + libzipText(ZIP_ER_INCONS) +
                          " (the entry is larger than its declared size " + std::to_string(st.size) + ")");
    }
    sink(buffer.data(), static_cast<std::size_t>(got));
  }
  // Reaching the end short of the declared size is inconsistent too.
  if (sizeKnown && used != st.size) {
    throw EZipException("Cannot read zip entry " + std::to_string(index) + ": " + libzipText(ZIP_ER_INCONS) +
                        " (the entry is smaller than its declared size " + std::to_string(st.size) + ")");
  }
}

bool ZipReader::inflatableWhole(const struct zip_stat* stat, std::uint64_t maxBytes) const {
  const zip_stat_t& st = *stat;
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
  // Only a deflated entry whose size, compressed size, CRC and method are all known qualifies. The
  // one-call inflate needs the exact output size and checks the CRC itself.
  if ((st.valid & kNeeded) != kNeeded || st.comp_method != ZIP_CM_DEFLATE) return false;
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) return false;
  // A declared size beyond 1032 times the archive, plus 1024, cannot come from its bytes; for
  // example, a 1000-byte archive allows at most 1,033,024 bytes.
  const std::uint64_t plausible = static_cast<std::uint64_t>(archiveSize_) * 1032 + 1024;
  return st.size <= maxBytes && st.size <= plausible && st.comp_size <= archiveSize_;
}

std::optional<std::span<const unsigned char>> ZipReader::compressedInPlace(std::uint64_t index,
                                                                           const struct zip_stat* stat) const {
  const std::span<const unsigned char> a = archiveBytes_;
  const auto get16 = [&](std::size_t at) { return static_cast<std::uint32_t>(a[at] | (a[at + 1] << 8)); };
  const auto get32 = [&](std::size_t at) { return get16(at) | (get16(at + 2) << 16); };
  // Parses the zip records directly to find where the entry's compressed bytes lie. Any failed
  // check gives nullopt, and the caller then copies the bytes out through libzip.
  if (a.size() < kEndRecordSize) return std::nullopt;
  // The end record is the last one of its kind; a comment of up to 64 KiB may follow it.
  std::size_t end = a.size() - kEndRecordSize;
  // The backward scan covers at most 65535 bytes before the last possible record, the largest
  // comment length.
  const std::size_t lowest = end > 0xFFFF ? end - 0xFFFF : 0;
  while (get32(end) != 0x06054b50) {
    if (end == lowest) return std::nullopt;
    --end;
  }
  std::size_t at = get32(end + 16);  // the central directory; 0xFFFFFFFF in zip64, past the end here
  for (std::uint64_t i = 0;; ++i) {
    // Each header is bounds-checked before its fields are read, and every field read lies within
    // its 46 fixed bytes.
    if (at > a.size() || a.size() - at < kCentralHeaderSize || get32(at) != 0x02014b50) return std::nullopt;
    if (i == index) break;
    // The next central header follows the fixed part plus the name, extra field and comment
    // lengths found at offsets 28, 30 and 32.
    at += kCentralHeaderSize + get16(at + 28) + get16(at + 30) + get16(at + 32);
  }
  // The directory must agree with libzip on method and compressed size, or the bytes found here
  // are not used.
  if (get16(at + 10) != kMethodDeflate || get32(at + 20) != stat->comp_size) return std::nullopt;
  const std::size_t local = get32(at + 42);
  if (local > a.size() || a.size() - local < kLocalHeaderSize || get32(local) != 0x04034b50) return std::nullopt;
  // The data starts after the local header's own name and extra field, whose lengths may differ
  // from the central directory's.
  const std::size_t dataAt = local + kLocalHeaderSize + get16(local + 26) + get16(local + 28);
  if (dataAt > a.size() || a.size() - dataAt < stat->comp_size) return std::nullopt;
  return a.subspan(dataAt, static_cast<std::size_t>(stat->comp_size));
}

bool ZipReader::inflateWholeInto(std::uint64_t index, const struct zip_stat* stat, unsigned char* out) const {
  const zip_stat_t& st = *stat;
  // Inflated from where the bytes lie; only an archive laid out otherwise has them copied out.
  support::FreshPages copied;
  std::span<const unsigned char> compressed;
  if (const auto inPlace = compressedInPlace(index, stat)) {
    compressed = *inPlace;
  } else {
    // ZIP_FL_COMPRESSED reads the raw deflate stream without inflating it.
    std::unique_ptr<zip_file_t, FileCloser> raw(zip_fopen_index(archive_.get(), index, ZIP_FL_COMPRESSED));
    if (!raw) return false;
    copied = support::FreshPages(static_cast<std::size_t>(st.comp_size));
    std::size_t have = 0;
    while (have < copied.size()) {
      const zip_int64_t got = zip_fread(raw.get(), copied.data() + have, copied.size() - have);
      // A short or failed read gives up the one-call path, and readPieces then reports the cause.
      if (got <= 0) return false;
      have += static_cast<std::size_t>(got);
    }
    compressed = {copied.data(), copied.size()};
  }
  libdeflate_decompressor* decompressor = threadDecompressor();
  if (decompressor == nullptr) return false;
  const auto size = static_cast<std::size_t>(st.size);
  std::size_t produced = 0;
  const libdeflate_result rc =
      libdeflate_deflate_decompress(decompressor, compressed.data(), compressed.size(), out, size, &produced);
  // Anything unusual (damage, a size that does not match) is left to the reader that names it.
  if (rc != LIBDEFLATE_SUCCESS || produced != size) return false;
  // The output was sized to the declared size, so only an exact fill with a matching CRC counts as
  // success. After false, out may hold partial bytes.
  return libdeflate_crc32(0, out, size) == st.crc;
}

std::vector<unsigned char> ZipReader::readEntry(std::uint64_t index, std::uint64_t maxBytes) const {
  zip_stat_t st;
  statEntry(index, &st);
  // Unlike readEntryTo, this path has no 1 MiB limit, since the vector is itself the result and is
  // returned as is.
  if (inflatableWhole(&st, maxBytes)) {
    std::vector<unsigned char> whole(static_cast<std::size_t>(st.size));
    if (inflateWholeInto(index, &st, whole.data())) return whole;
  }
  // The declared size only sizes the first allocation, and never beyond what deflate can
  // really produce from the archive's bytes (at most 1032 to 1) or beyond the bound.
  std::uint64_t expected = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  const std::uint64_t plausible = static_cast<std::uint64_t>(archiveSize_) * 1032 + 1024;
  expected = std::min({expected, plausible, maxBytes});
  std::vector<unsigned char> out;
  out.reserve(static_cast<std::size_t>(expected));
  readPieces(index, &st, maxBytes,
             [&out](const unsigned char* data, std::size_t size) { out.insert(out.end(), data, data + size); });
  return out;
}

}  // namespace zuzudid::envelope
