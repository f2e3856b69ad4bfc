/*
 * Reserves and later fills the room for a signature value inside a signature dictionary being
 * appended as an update. writeEntries must run first, since it records the offsets that every
 * other method relies on. fillByteRange and fillContents overwrite bytes of the same length, so
 * the update's size and all other offsets stay fixed.
 */
#include "litepdf/signature_placeholder.h"

#include "litepdf/errors.h"
#include "litepdf/pdf_syntax.h"

namespace zuzudid::litepdf {

void SignaturePlaceholder::writeEntries(std::string& update) {
  update += "/ByteRange ";
  byteRangeStart_ = update.size();
  std::string range = "[0 0 0 0]";
  // Padding to the fixed width lets fillByteRange write real numbers later without shifting
  // anything after it.
  range.resize(kByteRangeWidth, ' ');
  update += range;
  // The signature value is never encrypted: it is hexadecimal in the clear.
  update += " /Contents ";
  contentsStart_ = update.size();
  update += '<';
  // Each reserved byte takes two hex digits, so 8192 reserved bytes give 16384 zeros between the
  // brackets.
  update.append(2 * static_cast<std::size_t>(reserved_), '0');
  update += '>';
  contentsEnd_ = update.size();
}

std::string_view SignaturePlaceholder::coveredBefore(const std::string& update) const {
  return std::string_view(update).substr(0, contentsStart_);
}

std::string_view SignaturePlaceholder::coveredAfter(const std::string& update) const {
  return std::string_view(update).substr(contentsEnd_);
}

void SignaturePlaceholder::fillByteRange(std::string& update, std::uint64_t documentSize) const {
  const std::uint64_t total = documentSize + update.size();
  // With documentSize 1000, '<' at 200, 8192 bytes reserved and an update of 17000 bytes, '>' ends
  // at 16586 and the range is "[0 1200 17586 414]".
  const std::uint64_t a = documentSize + contentsStart_;
  const std::uint64_t b = documentSize + contentsEnd_;
  std::string range = "[0 " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(total - b) + "]";
  range.resize(kByteRangeWidth, ' ');
  update.replace(byteRangeStart_, kByteRangeWidth, range);
}

void SignaturePlaceholder::checkFits(std::size_t valueSize) const {
  if (valueSize > reserved_) {
    throw LibraryError(kErrorInsufficientBuffer, "The signature value (" + std::to_string(valueSize) +
                                                     " bytes) is larger than the space reserved for it (" +
                                                     std::to_string(reserved_) + " bytes)");
  }
}

void SignaturePlaceholder::fillContents(std::string& update, const std::vector<unsigned char>& value) const {
  if (value.empty()) throw LibraryError(kErrorInvalidData, "The signature value is empty");
  checkFits(value.size());
  const std::string hex = hexUpper(value.data(), value.size());
  // The digits go just after '<'; replacing an equal number of characters keeps the update's
  // length unchanged.
  update.replace(contentsStart_ + 1, hex.size(), hex);
}

}  // namespace zuzudid::litepdf
