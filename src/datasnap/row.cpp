/*
 * Encodes and decodes the binary parameter row: string payloads (one byte per unit below U+00FF,
 * then a 0xFF marker and big-endian UTF-16), sign-and-magnitude integers, and fields chosen by
 * their header byte. RowReader walks a borrowed view, and each Field's payload is a view into that
 * same row, so the row must outlive the fields read from it. RowWriter appends fields and cuts a
 * string that exceeds the room left in the buffer; the part it returns is the overflow the caller
 * sends separately.
 */
#include "datasnap/row.h"

#include <algorithm>
#include <cstring>

#include "datasnap/errors.h"
#include "text/text.h"

namespace zuzudid::datasnap::row {

// Eight bytes at a time: documents are megabytes of Base64, checked on every call.
bool isAscii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t high = 0;
  // ORs every byte into one 64-bit word, so a byte of 0x80 or above leaves a high bit in some
  // lane; memcpy avoids unaligned reads. Tail bytes land only in the low lane, which the mask also
  // covers.
  for (; n >= 32; p += 32, n -= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    high |= w[0] | w[1] | w[2] | w[3];
  }
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    high |= w;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ull) == 0;
}

// Only ASCII is moved; anything else goes through the copying view overload.
std::string encodeString(std::string&& utf8) {
  if (isAscii(utf8)) return std::move(utf8);
  return encodeString(std::string_view(utf8));
}

std::string decodeString(std::string&& payload) {
  if (isAscii(payload)) return std::move(payload);
  return decodeString(std::string_view(payload));
}

std::string encodeString(std::string_view utf8) {
  if (isAscii(utf8)) return std::string(utf8);
  std::u16string units = text::utf8ToUtf16(utf8);
  std::string out;
  out.reserve(units.size() + 8);
  std::size_t i = 0;
  // Stops before U+00FF as well, so a 0xFF byte can only be the marker: "a€" encodes as 61 FF 20
  // AC.
  for (; i < units.size() && units[i] < 0xFF; ++i) out.push_back(static_cast<char>(units[i]));
  if (i < units.size()) {
    out.push_back(static_cast<char>(0xFF));
    for (; i < units.size(); ++i) {
      out.push_back(static_cast<char>(units[i] >> 8));
      out.push_back(static_cast<char>(units[i] & 0xFF));
    }
  }
  return out;
}

std::string decodeString(std::string_view payload) {
  // Base64 documents are plain ASCII: nothing to convert.
  if (isAscii(payload)) return std::string(payload);
  // Without a marker, substr(0, npos) takes the whole payload as Latin-1.
  std::size_t marker = payload.find('\xFF');
  std::string out = text::latin1ToUtf8(payload.substr(0, marker));
  if (marker == std::string_view::npos) return out;
  std::string_view rest = payload.substr(marker + 1);
  if (rest.size() % 2 != 0) throw ProtocolError("string field ends inside a UTF-16 code unit");
  std::u16string units;
  units.reserve(rest.size() / 2);
  for (std::size_t i = 0; i < rest.size(); i += 2)
    units.push_back(
        static_cast<char16_t>((static_cast<unsigned char>(rest[i]) << 8) | static_cast<unsigned char>(rest[i + 1])));
  out += text::utf16ToUtf8(units);
  return out;
}

std::string encodeInteger(std::int64_t value) {
  // Negating in unsigned arithmetic keeps INT64_MIN in range. Example: -300 has magnitude 0x012C,
  // so the result is 22 01 2C (tiny, two bytes, no sign bit); 0 gives the lone header 0x60.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string digits;
  while (magnitude != 0) {
    digits.insert(digits.begin(), static_cast<char>(magnitude & 0xFF));
    magnitude >>= 8;
  }
  unsigned char header = static_cast<unsigned char>(kTiny | digits.size());
  if (value >= 0) header |= kPositive;
  return static_cast<char>(header) + digits;
}

bool Field::asBoolean() const {
  if (kind != Kind::Inline || !tiny) throw ProtocolError("expected a Boolean field");
  return positive;
}

std::int64_t Field::asInteger() const {
  // More than eight magnitude bytes would not fit in 64 bits.
  if (kind != Kind::Inline || !tiny || payload.size() > 8) throw ProtocolError("expected an integer field");
  std::uint64_t magnitude = 0;
  for (unsigned char b : payload) magnitude = (magnitude << 8) | b;
  return positive ? static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(0 - magnitude);
}

Field RowReader::next() {
  if (atEnd()) throw ProtocolError("row ends before its last field");
  auto need = [this](std::size_t n) {
    if (row_.size() - pos_ < n) throw ProtocolError("row ends inside a field");
  };
  // The test order decides the meaning of shared bits: 0x40 is the sign bit under kTiny, the
  // continuation flag under kBig, and JSON only as the entire header. So 0x50 is a split big
  // field, 0x60 is tiny positive and 0x40 is JSON.
  unsigned char h = static_cast<unsigned char>(row_[pos_++]);
  Field f;
  if (h & 0x80) {
    f.kind = Field::Kind::Null;
  } else if (h & kTiny) {
    std::size_t n = h & 0x1F;
    need(n);
    f.kind = Field::Kind::Inline;
    f.tiny = true;
    f.positive = (h & kPositive) != 0;
    f.payload = row_.substr(pos_, n);
    pos_ += n;
  } else if (h & kBig) {
    need(2);
    std::size_t n = (static_cast<unsigned char>(row_[pos_]) << 8) | static_cast<unsigned char>(row_[pos_ + 1]);
    pos_ += 2;
    need(n);
    f.kind = Field::Kind::Inline;
    f.continues = (h & kContinues) != 0;
    f.payload = row_.substr(pos_, n);
    pos_ += n;
  } else if (h & kBlob) {
    // A blob field carries only its length here; none of its data is in the row.
    need(4);
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(row_[pos_ + i]);
    pos_ += 4;
    f.kind = Field::Kind::Blob;
    f.blobLength = n;
  } else if (h == kJson) {
    need(4);
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(row_[pos_ + i]);
    pos_ += 4;
    need(n);
    f.kind = Field::Kind::Json;
    f.payload = row_.substr(pos_, n);
    pos_ += n;
  } else if (h == kCallback) {
    f.kind = Field::Kind::Callback;
  } else {
    throw ProtocolError("unknown row field header " + std::to_string(h));
  }
  return f;
}

std::size_t RowWriter::inlineRoom() const {
  // Leaves 3 bytes for the big header and its length. Example: capacity 30720 with 30000 bytes
  // written leaves 717, raised to kMinInline 1024.
  std::size_t left = capacity_ > row_.size() + 3 ? capacity_ - row_.size() - 3 : 0;
  return std::min(kMaxInline, std::max(left, kMinInline));
}

std::string_view RowWriter::payload(std::string_view encoded) {
  // Up to 31 bytes always go in a tiny field, whatever the room, and nothing overflows.
  if (encoded.size() <= 31) {
    row_.push_back(static_cast<char>(kTiny | encoded.size()));
    row_.append(encoded);
    return {};
  }
  std::size_t room = inlineRoom();
  bool split = encoded.size() > room;
  std::size_t n = split ? room : encoded.size();
  row_.push_back(static_cast<char>(split ? (kBig | kContinues) : kBig));
  row_.push_back(static_cast<char>(n >> 8));
  row_.push_back(static_cast<char>(n & 0xFF));
  row_.append(encoded.substr(0, n));
  return split ? encoded.substr(n) : std::string_view();
}

std::size_t RowWriter::payload(const StreamedText& encoded) {
  const std::uint64_t size = encoded.size();
  // Only the part that goes inline is made here, the same way payload(string_view) cuts it.
  const std::size_t room = size <= 31 ? 31 : inlineRoom();
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
  std::string head;
  head.reserve(n);
  encoded.read(0, n, head);
  if (size > n) {
    row_.push_back(static_cast<char>(kBig | kContinues));
    row_.push_back(static_cast<char>(n >> 8));
    row_.push_back(static_cast<char>(n & 0xFF));
    row_.append(head);
    return n;
  }
  payload(head);
  return n;
}

}  // namespace zuzudid::datasnap::row
