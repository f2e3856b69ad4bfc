#pragma once
// The parameter "row": the binary payload of a {"data":[N,row]} block. One field per
// parameter, in ordinal order; each field starts with a header byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "datasnap/streamed_text.h"

namespace zuzudid::datasnap::row {

// Header bytes.
inline constexpr unsigned char kNull = 0xC0;       // any byte with bit 0x80 reads as null
inline constexpr unsigned char kTiny = 0x20;       // | n (0..31): n payload bytes follow
inline constexpr unsigned char kPositive = 0x40;   // sign bit of tiny integers; Boolean true
inline constexpr unsigned char kBig = 0x10;        // + 16-bit big-endian length; last segment
inline constexpr unsigned char kContinues = 0x40;  // with kBig: the rest comes by more_blob
inline constexpr unsigned char kJson = 0x40;       // alone: 4-byte length + JSON value
inline constexpr unsigned char kBlob = 0x08;       // 4-byte length, all data by more_blob
inline constexpr unsigned char kCallback = 0x02;

inline constexpr std::size_t kMaxInline = 65535;
// A Delphi row buffer with the default 32 KiB transport buffers: 32 * 1024 - 2048 bytes.
inline constexpr std::size_t kDefaultRowCapacity = 30720;
// The least a writer grants a field that starts near the end of its buffer.
inline constexpr std::size_t kMinInline = 1024;

// True when every byte is below 0x80: such a text is its own encoding both ways.
bool isAscii(std::string_view s);

// String payloads: code units below U+00FF are one byte each; at the first unit >= U+00FF a
// marker byte 0xFF starts, and every remaining unit follows as UTF-16 big-endian.
std::string encodeString(std::string_view utf8);
std::string encodeString(std::string&& utf8);  // plain ASCII is moved, not copied
// The inverse. An odd byte left at the end of the UTF-16 part is a ProtocolError.
std::string decodeString(std::string_view payload);
std::string decodeString(std::string&& payload);  // plain ASCII is moved, not copied
inline std::string encodeString(const char* utf8) { return encodeString(std::string_view(utf8)); }
inline std::string decodeString(const char* payload) { return decodeString(std::string_view(payload)); }

// Integers: tiny header with the sign bit, then the big-endian magnitude without leading
// zero bytes (0 is the lone byte 0x60).
std::string encodeInteger(std::int64_t value);

struct Field {
  enum class Kind { Null, Inline, Json, Blob, Callback };
  Kind kind = Kind::Null;
  bool tiny = false;
  bool positive = false;   // tiny: the 0x40 bit (Boolean true, non-negative integer)
  bool continues = false;  // big: more of this value comes by more_blob
  std::string_view payload;
  std::uint32_t blobLength = 0;  // Blob: the announced length

  bool asBoolean() const;  // tiny fields only
  std::int64_t asInteger() const;
};

// Reads the fields of a row one after another.
class RowReader {
 public:
  explicit RowReader(std::string_view row) : row_(row) {}
  bool atEnd() const { return pos_ >= row_.size(); }
  Field next();  // ProtocolError on a truncated or unknown field

 private:
  std::string_view row_;
  std::size_t pos_ = 0;
};

// Builds a row. Strings that do not fit the room left in the row buffer are split: the
// first part goes inline with header 0x50, the rest is returned as overflow.
class RowWriter {
 public:
  explicit RowWriter(std::size_t capacity = kDefaultRowCapacity) : capacity_(capacity) {}
  void null() { row_.push_back(static_cast<char>(kNull)); }
  void boolean(bool b) { row_.push_back(static_cast<char>(b ? (kTiny | kPositive) : kTiny)); }
  void integer(std::int64_t v) { row_ += encodeInteger(v); }
  // Writes an encoded string payload; returns the bytes that did not go inline (empty when
  // the whole payload fits in inlineRoom()).
  std::string_view payload(std::string_view encoded);
  // The same for a value made piece by piece: writes what goes inline and returns how many of
  // its characters that is (the rest is overflow).
  std::size_t payload(const StreamedText& encoded);
  // Room the next field gets inline: what is left of the buffer, but at least kMinInline and
  // at most kMaxInline.
  std::size_t inlineRoom() const;
  const std::string& bytes() const { return row_; }
  std::string take() { return std::move(row_); }

 private:
  std::size_t capacity_;
  std::string row_;
};

}  // namespace zuzudid::datasnap::row
