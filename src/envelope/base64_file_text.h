#pragma once
// The Base64 text of bytes kept in a file, in the envelope's layout (lines of 76 characters,
// each full line followed by CR LF), made piece by piece as it is read: a large answer costs
// the memory of one piece, never of its whole text.
#include <cstdint>
#include <string>

#include "support/file_descriptor.h"

namespace zuzudid::envelope {

class Base64FileText {
 public:
  // Takes the descriptor (closed with the object) of a file whose first `bytes` bytes are the
  // data; the file must not change while the object lives.
  Base64FileText(int fd, std::uint64_t bytes);
  Base64FileText(const Base64FileText&) = delete;
  Base64FileText& operator=(const Base64FileText&) = delete;

  // Characters of the whole text.
  std::uint64_t size() const { return size_; }
  // Appends the characters [offset, offset + count), cut at the end of the text, to out.
  // A file that cannot be read throws std::runtime_error.
  void read(std::uint64_t offset, std::size_t count, std::string& out) const;

 private:
  support::FileDescriptor fd_;
  std::uint64_t bytes_;
  std::uint64_t size_;
};

}  // namespace zuzudid::envelope
