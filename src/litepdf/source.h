#pragma once
// The bytes of the loaded document. They are read, never copied as a whole: qpdf parses them
// through an input source with a small cache, and a save streams them into the output in
// chunks. A file stays open (and so unchanged for us even if its name is replaced) until the
// document is closed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <qpdf/InputSource.hh>

#include "support/file_descriptor.h"
#include "support/mapped_file.h"

namespace zuzudid::litepdf {

class Source : public std::enable_shared_from_this<Source> {
 public:
  static std::shared_ptr<Source> openFile(const std::string& path);
  static std::shared_ptr<Source> fromData(std::vector<unsigned char> data, std::string description);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  std::uint64_t size() const { return size_; }
  const std::string& description() const { return description_; }
  // Reads exactly len bytes at offset; throws LibraryError past the end or on an I/O error.
  void read(std::uint64_t offset, void* buffer, std::size_t len) const;
  // Reads up to len bytes at offset; returns how many (0 at the end).
  std::size_t readSome(std::uint64_t offset, void* buffer, std::size_t len) const;
  // The file's bytes mapped in place (see support/mapped_file.h), for reading them whole; empty
  // for bytes held in memory or a file the system will not map.
  support::MappedFile map() const;
  // An independent qpdf input source over these bytes.
  std::shared_ptr<InputSource> makeInputSource() const;

 private:
  Source() = default;
  support::FileDescriptor fd_;  // none for bytes held in memory
  std::vector<unsigned char> data_;
  std::uint64_t size_ = 0;
  std::string description_;
};

}  // namespace zuzudid::litepdf
