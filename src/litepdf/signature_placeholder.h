#pragma once
// The room a signature value takes in an update. The signature dictionary ends with /ByteRange,
// a placeholder array padded with blanks to a fixed width, and /Contents, a hexadecimal string of
// zeros as long as the reserved value. The placeholder remembers where both sit in the update's
// bytes; at save it states the byte ranges (everything but the /Contents string) and puts the
// value in, each within the room reserved, so that no other byte moves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zuzudid::litepdf {

class SignaturePlaceholder {
 public:
  // Width of the /ByteRange value: four numbers of up to 16 digits each fit.
  static constexpr std::size_t kByteRangeWidth = 72;

  explicit SignaturePlaceholder(unsigned reservedBytes) : reserved_(reservedBytes) {}

  unsigned reservedBytes() const { return reserved_; }

  // Appends "/ByteRange [0 0 0 0]<blanks> /Contents <00...>" to update, and remembers where the
  // two values lie in it.
  void writeEntries(std::string& update);

  // The /Contents string within the update: its '<', and just past its '>'.
  std::size_t contentsStart() const { return contentsStart_; }
  std::size_t contentsEnd() const { return contentsEnd_; }

  // The two parts of the update that the signature covers, around the /Contents string.
  std::string_view coveredBefore(const std::string& update) const;
  std::string_view coveredAfter(const std::string& update) const;

  // States /ByteRange for an update appended to documentSize bytes of the original document.
  void fillByteRange(std::string& update, std::uint64_t documentSize) const;

  // Throws LibraryError (kErrorInsufficientBuffer) when a value of this size does not fit.
  void checkFits(std::size_t valueSize) const;
  // Writes the value, in upper-case hexadecimal, at the start of the /Contents string; the zeros
  // after it stay. Throws LibraryError for an empty value or one that does not fit.
  void fillContents(std::string& update, const std::vector<unsigned char>& value) const;

 private:
  unsigned reserved_;
  std::size_t byteRangeStart_ = 0;
  std::size_t contentsStart_ = 0;
  std::size_t contentsEnd_ = 0;
};

}  // namespace zuzudid::litepdf
