/*
 * Produces any slice of the Base64 text of a file's leading bytes by reading and encoding only the
 * lines the slice touches. It uses pread, so calls leave the descriptor's file position alone.
 */
#include "envelope/base64_file_text.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <stdexcept>
#include <vector>

#include "text/base64.h"
#include "text/text.h"

namespace zuzudid::envelope {
namespace {

constexpr std::uint64_t kLineBytes = 57;  // the bytes of one full line
constexpr std::uint64_t kLineChars = 78;  // its 76 characters and CR LF

}  // namespace

// Same count as the encoder: 78 characters per 57 bytes, plus four characters per started group of
// three in the last, partial line.
Base64FileText::Base64FileText(int fd, std::uint64_t bytes)
    : fd_(fd), bytes_(bytes), size_(bytes / kLineBytes * kLineChars + (bytes % kLineBytes + 2) / 3 * 4) {}

void Base64FileText::read(std::uint64_t offset, std::size_t count, std::string& out) const {
  if (offset >= size_ || count == 0) return;
  const std::uint64_t end = std::min<std::uint64_t>(size_, offset + count);
  // Whole lines are encoded and cut to the piece: a line's characters depend on its bytes only.
  const std::uint64_t firstLine = offset / kLineChars;
  const std::uint64_t lastLine = (end - 1) / kLineChars;
  const std::uint64_t from = firstLine * kLineBytes;
  const std::uint64_t to = std::min(bytes_, (lastLine + 1) * kLineBytes);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(to - from));
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = ::pread(fd_.get(), bytes.data() + have, bytes.size() - have, static_cast<off_t>(from + have));
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes read before the range is full means the file ended early.
    if (got <= 0) {
      throw std::runtime_error("Cannot read the packed envelope: " +
                               (got < 0 ? text::systemErrorText(errno) : std::string("the file is shorter")));
    }
    have += static_cast<std::size_t>(got);
  }
  const std::string lines = text::base64Encode(std::span<const unsigned char>(bytes), text::Base64Layout::lines76CrLf);
  out.append(lines, static_cast<std::size_t>(offset - firstLine * kLineChars), static_cast<std::size_t>(end - offset));
}

}  // namespace zuzudid::envelope
