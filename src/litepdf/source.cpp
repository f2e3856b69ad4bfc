/*
 * Serves a document's bytes, held either as an open file descriptor or as an in-memory buffer, to
 * the rest of the library and to qpdf. Source::openFile accepts only regular files and records
 * their size once; readSome and read then fetch bytes at any offset with pread or memcpy, and read
 * treats a short result as the file having changed. makeInputSource gives each parser its own
 * CachedInputSource, which shares ownership of the Source and caches one aligned 64 KiB block.
 * errno values are mapped to the library's error codes before being thrown.
 */
#include "litepdf/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <qpdf/QPDFExc.hh>

#include "litepdf/errors.h"

namespace zuzudid::litepdf {

namespace {

// qpdf reads objects a few bytes at a time and often steps back; one cached block keeps
// those reads off the system call path.
class CachedInputSource : public InputSource {
 public:
  // owner_ is declared before source_, so it is initialized first and source_ can bind to *owner_;
  // holding the shared_ptr keeps that reference valid for this object's whole life.
  explicit CachedInputSource(std::shared_ptr<const Source> source)
      : owner_(std::move(source)), source_(*owner_), name_(owner_->description()) {}

  // Returns the offset of the first CR or LF at or after the position and leaves pos_ past the
  // whole run of line-end characters. If no EOL remains, it returns the size and pos_ ends there.
  // Example: on "ab\r\nc" from 0 it returns 2 and leaves pos_ at 4.
  qpdf_offset_t findAndSkipNextEOL() override {
    const auto end = static_cast<qpdf_offset_t>(source_.size());
    qpdf_offset_t eol = end;
    // Find the first EOL character from the current position.
    while (pos_ < end) {
      const char c = charAt(pos_);
      if (c == '\r' || c == '\n') {
        eol = pos_;
        break;
      }
      ++pos_;
    }
    // Skip every EOL character that follows.
    while (pos_ < end) {
      const char c = charAt(pos_);
      if (c != '\r' && c != '\n') break;
      ++pos_;
    }
    return eol;
  }

  std::string const& getName() const override { return name_; }
  qpdf_offset_t tell() override { return pos_; }

  // Positions past the end are accepted, and later reads there return 0 bytes. Only a negative
  // target throws, as a damaged-PDF error.
  void seek(qpdf_offset_t offset, int whence) override {
    qpdf_offset_t target = 0;
    switch (whence) {
      case SEEK_SET:
        target = offset;
        break;
      case SEEK_CUR:
        target = pos_ + offset;
        break;
      case SEEK_END:
        target = static_cast<qpdf_offset_t>(source_.size()) + offset;
        break;
      default:
        throw std::logic_error("invalid whence in seek");
    }
    if (target < 0) {
      throw QPDFExc(qpdf_e_damaged_pdf, name_, "", 0, "seek to a negative offset");
    }
    pos_ = target;
  }

  void rewind() override { pos_ = 0; }

  // setLastOffset records where this read began. Bytes come from the cached block, which is
  // reloaded whenever pos_ leaves it, so a read crossing a 64 KiB boundary loads two blocks. A
  // read stops short at the end of the source.
  size_t read(char* buffer, size_t length) override {
    setLastOffset(pos_);
    size_t done = 0;
    while (done < length && pos_ < static_cast<qpdf_offset_t>(source_.size())) {
      if (!inBlock(pos_)) loadBlock(pos_);
      const auto inBlockOffset = static_cast<size_t>(pos_ - blockStart_);
      const size_t n = std::min(length - done, block_.size() - inBlockOffset);
      std::memcpy(buffer + done, block_.data() + inBlockOffset, n);
      done += n;
      pos_ += static_cast<qpdf_offset_t>(n);
    }
    return done;
  }

  // Steps back one byte whatever the argument is, because the bytes cannot be changed. At offset 0
  // it stays put.
  void unreadCh(char) override {
    if (pos_ > 0) --pos_;
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;

  bool inBlock(qpdf_offset_t p) const {
    return !block_.empty() && p >= blockStart_ && p < blockStart_ + static_cast<qpdf_offset_t>(block_.size());
  }
  // Aligns the start down to a multiple of kBlock (p = 70000 gives 65536) and shortens the last
  // block to what remains. Both callers pass p below the size, so the block is never empty.
  void loadBlock(qpdf_offset_t p) {
    blockStart_ = p - (p % static_cast<qpdf_offset_t>(kBlock));
    const auto remaining = source_.size() - static_cast<std::uint64_t>(blockStart_);
    block_.resize(static_cast<size_t>(std::min<std::uint64_t>(kBlock, remaining)));
    source_.read(static_cast<std::uint64_t>(blockStart_), block_.data(), block_.size());
  }
  char charAt(qpdf_offset_t p) {
    if (!inBlock(p)) loadBlock(p);
    return block_[static_cast<size_t>(p - blockStart_)];
  }

  std::shared_ptr<const Source> owner_;
  const Source& source_;
  std::string name_;
  qpdf_offset_t pos_ = 0;
  qpdf_offset_t blockStart_ = 0;
  std::vector<char> block_;
};

}  // namespace

// The size is taken from fstat once. If the file later shrinks, read reports it instead of
// returning short data.
std::shared_ptr<Source> Source::openFile(const std::string& path) {
  support::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throwSystemError(errno, "Failed to open '" + path + "'", kErrorReadFault);
  std::shared_ptr<Source> source(new Source());
  source->fd_ = std::move(fd);
  source->description_ = path;
  struct stat st {};
  if (::fstat(source->fd_.get(), &st) != 0) throwSystemError(errno, "Failed to read '" + path + "'", kErrorReadFault);
  // Only regular files are accepted, since the size comes from st_size and every read is
  // positional.
  if (!S_ISREG(st.st_mode)) throw LibraryError(kErrorInvalidParameter, "'" + path + "' is not a regular file");
  source->size_ = static_cast<std::uint64_t>(st.st_size);
  return source;
}

std::shared_ptr<Source> Source::fromData(std::vector<unsigned char> data, std::string description) {
  std::shared_ptr<Source> source(new Source());
  source->size_ = data.size();
  source->data_ = std::move(data);
  source->description_ = std::move(description);
  return source;
}

// Clamps len to what lies past offset, so a read at or beyond the end returns 0. Memory-backed
// sources copy directly. File-backed ones use pread, retried on EINTR, which may return fewer
// bytes than asked.
std::size_t Source::readSome(std::uint64_t offset, void* buffer, std::size_t len) const {
  if (offset >= size_ || len == 0) return 0;
  len = static_cast<std::size_t>(std::min<std::uint64_t>(len, size_ - offset));
  if (!fd_) {
    std::memcpy(buffer, data_.data() + offset, len);
    return len;
  }
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), buffer, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throwSystemError(errno, "Failed to read '" + description_ + "'", kErrorReadFault);
  }
}

// Loops over readSome until every byte is in. A 0 result before that means the source now ends
// earlier than size_ recorded.
void Source::read(std::uint64_t offset, void* buffer, std::size_t len) const {
  auto* out = static_cast<unsigned char*>(buffer);
  while (len > 0) {
    const std::size_t n = readSome(offset, out, len);
    if (n == 0) {
      throw LibraryError(kErrorReadFault, "'" + description_ + "' changed or ended while it was being read");
    }
    out += n;
    offset += n;
    len -= n;
  }
}

support::MappedFile Source::map() const { return fd_ ? support::MappedFile::of(fd_.get()) : support::MappedFile(); }

std::shared_ptr<InputSource> Source::makeInputSource() const {
  return std::make_shared<CachedInputSource>(shared_from_this());
}

// Any errno not listed here yields the caller's fallback code.
unsigned windowsCodeForErrno(int err, unsigned fallback) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENOMEM:
      return kErrorOutOfMemory;
    default:
      return fallback;
  }
}

void throwSystemError(int err, const std::string& what, unsigned fallback) {
  throw LibraryError(windowsCodeForErrno(err, fallback), what + ": " + std::strerror(err));
}

}  // namespace zuzudid::litepdf
