#pragma once
// Where a save writes. A file is written beside its final name and renamed into place only
// when complete, so a failed save never leaves a partial document. It is not flushed to disk
// (no fsync): a crash may lose a save that had finished, never mix two.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/file_descriptor.h"

namespace zuzudid::litepdf {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void write(const void* data, std::size_t len) = 0;
  // Makes the output final. Without it the output is discarded.
  virtual void commit() = 0;
};

class FileSink : public OutputSink {
 public:
  explicit FileSink(const std::string& path);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void write(const void* data, std::size_t len) override;
  void commit() override;

 private:
  void flushBuffer();
  void writeAll(const char* p, std::size_t len);
  std::string path_;
  std::string tempPath_;
  support::FileDescriptor fd_;
  std::string buffer_;
  bool committed_ = false;
};

// Writes into a caller's buffer of known capacity.
class MemorySink : public OutputSink {
 public:
  MemorySink(unsigned char* data, std::uint64_t capacity) : data_(data), capacity_(capacity) {}
  void write(const void* data, std::size_t len) override;
  void commit() override {}

 private:
  unsigned char* data_;
  std::uint64_t capacity_;
  std::uint64_t used_ = 0;
};

}  // namespace zuzudid::litepdf
