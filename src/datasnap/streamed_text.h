#pragma once
// A long out value made piece by piece as it is sent (an answer kept in a file), so that it is
// never held whole. Its characters must be ASCII: they go into the row unchanged.
#include <cstdint>
#include <string>

namespace zuzudid::datasnap {

class StreamedText {
 public:
  virtual ~StreamedText() = default;
  // Characters of the whole value.
  virtual std::uint64_t size() const = 0;
  // Appends the characters [offset, offset + count), cut at the end of the value, to out.
  virtual void read(std::uint64_t offset, std::size_t count, std::string& out) const = 0;
};

// A value already in memory (a row-encoded string), read the same way.
class HeldText final : public StreamedText {
 public:
  explicit HeldText(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void read(std::uint64_t offset, std::size_t count, std::string& out) const override {
    if (offset < bytes_.size()) out.append(bytes_, static_cast<std::size_t>(offset), count);
  }

 private:
  std::string bytes_;
};

}  // namespace zuzudid::datasnap
