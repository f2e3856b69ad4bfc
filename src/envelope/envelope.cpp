/*
 * Implements TBase64ZipUtils by joining the single-entry zip writer and reader to the Base64
 * coder. Packing deflates the payload into one entry and encodes it in 76-character lines.
 * Unpacking decodes the text leniently, opens it with ZipReader and inflates entry 0 within the
 * given bound or the setting's. Texts pass through the ANSI code page around the archive, and each
 * file function goes through zipFileTo, which hands the archive to its sink exactly once.
 */
#include "envelope/envelope.h"

#include "envelope/zip_archive.h"
#include "settings/settings.h"
#include "support/file_descriptor.h"
#include "support/fresh_pages.h"
#include "support/mapped_file.h"
#include "text/base64.h"
#include "text/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>

namespace zuzudid {
namespace {

constexpr std::string_view kFileEntryName = "arq.zeq";
constexpr std::string_view kTextEntryName = "arq.txt";

std::uint64_t boundOrSetting(std::optional<std::uint64_t> maxInflatedBytes) {
  return maxInflatedBytes ? *maxInflatedBytes : currentSettings().maxInflatedBytes;
}

std::span<const unsigned char> asBytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string pack(std::string_view entryName, std::span<const unsigned char> bytes) {
  return text::base64Encode(envelope::writeSingleEntryZip(entryName, bytes), text::Base64Layout::lines76CrLf);
}

// The envelope text holds 7-bit characters only; the decoder skips every other byte, which is
// what converting it to the ANSI code page first would come to as well.
std::vector<unsigned char> decode(std::string_view envelopeText) { return text::base64DecodeLenient(envelopeText); }

[[noreturn]] void throwOpenError(const std::string& path, int err) {
  throw EFOpenError("Cannot open file \"" + path + "\". " + text::systemErrorText(err));
}

// A regular file is deflated straight from its pages (mapped read-only, nothing copied onto
// the heap) into fresh pages of its own, which go back to the system as soon as sink has the
// archive: memory that a call of megabytes takes for a moment is not kept by the allocator.
// Anything else is read in pieces.
void zipFileTo(const std::string& path, const TBase64ZipUtils::ChunkSink& sink) {
  // FileDescriptor closes the descriptor on every way out, the throws below included. O_CLOEXEC
  // keeps it out of programs the process starts.
  support::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throwOpenError(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throwOpenError(path, errno);
  if (S_ISDIR(st.st_mode)) throwOpenError(path, EISDIR);
  // An empty regular file, or one that cannot be mapped, takes the reading path below.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (const support::MappedFile mapped = support::MappedFile::of(fd.get())) {
      const std::size_t room = envelope::singleEntryZipBound(kFileEntryName, mapped.size());
      std::optional<support::FreshPages> out;
      try {
        // Without room for fresh pages, the archive is built on the heap instead from the same
        // mapped bytes.
        out.emplace(room, support::FreshPages::Use::Room);
      } catch (const std::bad_alloc&) {
        const std::vector<unsigned char> zip = envelope::writeSingleEntryZip(kFileEntryName, mapped.bytes());
        sink(zip.data(), zip.size());
        return;
      }
      const std::size_t n = envelope::writeSingleEntryZip(kFileEntryName, mapped.bytes(), out->data());
      sink(out->data(), n);
      return;
    }
  }
  // The size only reserves room ahead and is 0 for pipes and devices. A read of 0 bytes at the end
  // returns an empty span, which ends the gathering, and EINTR is retried.
  const std::uint64_t expected = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  unsigned char buffer[64 * 1024];
  const std::vector<unsigned char> zip =
      envelope::writeSingleEntryZip(kFileEntryName, expected, [&]() -> std::span<const unsigned char> {
        while (true) {
          const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
          if (got >= 0) return {buffer, static_cast<std::size_t>(got)};
          if (errno != EINTR) throwOpenError(path, errno);
        }
      });
  sink(zip.data(), zip.size());
}

std::vector<unsigned char> zipFile(const std::string& path) {
  std::vector<unsigned char> zip;
  // sink runs once, so assign copies the whole archive.
  zipFileTo(path, [&zip](const unsigned char* data, std::size_t size) { zip.assign(data, data + size); });
  return zip;
}

}  // namespace

std::string TBase64ZipUtils::stringDeBase64Zipada(std::string_view prString,
                                                  std::optional<std::uint64_t> maxInflatedBytes) {
  const std::vector<unsigned char> archive = decode(prString);
  const envelope::ZipReader reader(archive);
  // Entry 0 is inflated only after the count is checked. An empty inflated entry also gives an
  // empty string, without conversion.
  if (reader.entryCount() != 1) return {};
  const std::vector<unsigned char> bytes = reader.readEntry(0, boundOrSetting(maxInflatedBytes));
  if (bytes.empty()) return {};
  return text::ansiToUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string TBase64ZipUtils::stringParaBase64Zipada(std::string_view prStringOriginal) {
  const std::string ansi = text::utf8ToAnsi(prStringOriginal);
  return pack(kTextEntryName, asBytes(ansi));
}

std::vector<unsigned char> TBase64ZipUtils::arquivoBase64ZipadoToStream(std::string_view prArqB64Zip,
                                                                        std::optional<std::uint64_t> maxInflatedBytes) {
  // An empty text returns before any archive is opened, so it never reaches ZipReader.
  if (prArqB64Zip.empty()) return {};
  const std::vector<unsigned char> archive = decode(prArqB64Zip);
  const envelope::ZipReader reader(archive);
  return reader.readEntry(0, boundOrSetting(maxInflatedBytes));
}

void TBase64ZipUtils::arquivoBase64ZipadoToSink(std::string_view prArqB64Zip, const ChunkSink& sink,
                                                std::optional<std::uint64_t> maxInflatedBytes) {
  if (prArqB64Zip.empty()) return;
  const std::vector<unsigned char> archive = decode(prArqB64Zip);
  const envelope::ZipReader reader(archive);
  reader.readEntryTo(0, boundOrSetting(maxInflatedBytes), sink);
}

void TBase64ZipUtils::arquivoBase64ZipadoToSinkInPlace(std::string&& prArqB64Zip, const ChunkSink& sink,
                                                       std::optional<std::uint64_t> maxInflatedBytes) {
  std::string archive = std::move(prArqB64Zip);
  if (archive.empty()) return;
  // The decoded bytes are written over the text's own buffer and the string is cut to their count.
  // The buffer lives until this function returns.
  archive.resize(text::base64DecodeLenientInPlace(archive));
  const envelope::ZipReader reader(asBytes(archive));
  reader.readEntryTo(0, boundOrSetting(maxInflatedBytes), sink);
}

std::string TBase64ZipUtils::arquivoStreamToBase64Zipado(std::span<const unsigned char> prArqStream) {
  return pack(kFileEntryName, prArqStream);
}

std::string TBase64ZipUtils::arquivoToBase64Zipado(const std::string& prCaminhoArq) {
  return text::base64Encode(zipFile(prCaminhoArq), text::Base64Layout::lines76CrLf);
}

std::vector<unsigned char> TBase64ZipUtils::arquivoToZip(const std::string& prCaminhoArq) {
  return zipFile(prCaminhoArq);
}

void TBase64ZipUtils::arquivoToZipSink(const std::string& prCaminhoArq, const ChunkSink& sink) {
  zipFileTo(prCaminhoArq, sink);
}

}  // namespace zuzudid
