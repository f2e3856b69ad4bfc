#pragma once
// The document envelope: a file, a memory stream or a text packed as a zip archive with one
// entry ("arq.zeq" for files and streams, "arq.txt" for texts) and encoded as Base64 in lines
// of 76 characters. Everything happens in memory; calls share nothing and may run at once.
// A large entry is handed over in pieces (arquivoBase64ZipadoToSink), and an answer can be
// kept packed in a file and read as text in pieces (arquivoToZip, envelope::Base64FileText).
//
// Memory streams are byte vectors (std::vector<unsigned char>): the caller owns what a function
// returns, and a returned stream starts at its first byte. Texts are UTF-8; a text payload
// travels as Windows-1252 bytes, so characters outside that code page become "?".
//
// Unpacking is bounded: an entry that inflates past maxInflatedBytes fails with EZipException
// before it can exhaust memory. Without an explicit bound the MAX_INFLATED_BYTES setting counts
// (currentSettings(), default 1 GiB).
#include "envelope/errors.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuzudid {

class TBase64ZipUtils {
 public:
  TBase64ZipUtils() = delete;

  // The text of the single entry of an envelope, from Windows-1252. An archive with no entry
  // or with more than one gives "", and so does an empty entry.
  static std::string stringDeBase64Zipada(std::string_view prString,
                                          std::optional<std::uint64_t> maxInflatedBytes = std::nullopt);

  // Envelope with the entry "arq.txt" holding the text in Windows-1252.
  static std::string stringParaBase64Zipada(std::string_view prStringOriginal);

  // The bytes of the entry at index 0, whatever its name (further entries are ignored).
  // An empty envelope text gives an empty stream; an archive without entries fails.
  static std::vector<unsigned char> arquivoBase64ZipadoToStream(
      std::string_view prArqB64Zip, std::optional<std::uint64_t> maxInflatedBytes = std::nullopt);

  // The same bytes handed to sink piece by piece as they are inflated, so that a large (or
  // hostile) entry is never held in memory whole; the same errors, possibly after some pieces.
  // An empty envelope text hands nothing over.
  using ChunkSink = std::function<void(const unsigned char* data, std::size_t size)>;
  static void arquivoBase64ZipadoToSink(std::string_view prArqB64Zip, const ChunkSink& sink,
                                        std::optional<std::uint64_t> maxInflatedBytes = std::nullopt);

  // The same, reading the envelope text in place: its own buffer takes the decoded archive, and
  // it is freed when the entry has been handed over.
  static void arquivoBase64ZipadoToSinkInPlace(std::string&& prArqB64Zip, const ChunkSink& sink,
                                               std::optional<std::uint64_t> maxInflatedBytes = std::nullopt);

  // Envelope with the entry "arq.zeq" holding the whole stream.
  static std::string arquivoStreamToBase64Zipado(std::span<const unsigned char> prArqStream);

  // Envelope with the entry "arq.zeq" holding the file's bytes. A file that cannot be opened
  // or read throws EFOpenError: Cannot open file "<path>". <system text>
  static std::string arquivoToBase64Zipado(const std::string& prCaminhoArq);
  // The zip archive of that envelope, before Base64 (see envelope::Base64FileText for its text
  // made piece by piece); the same errors.
  static std::vector<unsigned char> arquivoToZip(const std::string& prCaminhoArq);
  // The same archive handed to sink (in one piece), from memory that goes back to the system
  // right after.
  static void arquivoToZipSink(const std::string& prCaminhoArq, const ChunkSink& sink);
};

}  // namespace zuzudid
