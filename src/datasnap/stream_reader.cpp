/*
 * Parses the DBX stream from a lazily allocated buffer whose unread bytes are the window [pos_,
 * end_). fill moves that window to the front and asks the ByteSource for more; get and peekByte
 * are built on it and wait as Expected, because they run inside a message. readMessage sets the
 * limits and runs a recursive descent over objects, arrays, strings, numbers and literals, while
 * data blocks are read by their count through readDataCount and readRaw. readDataChunk reads one
 * data object under limits of its own. Both entry points clear limits_ on the way out, including
 * when they throw; outside them bytes only add to total_.
 */
#include "datasnap/stream_reader.h"

#include <new>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "datasnap/errors.h"
#include "support/secret_memory.h"
#include "text/text.h"

namespace zuzudid::datasnap {

using support::reserveForValue;
using support::reserveWiped;
using support::wipeBytes;

namespace {

// Takes an int so that peekByte's -1 (end of stream) is never a blank and the blank-skipping loops
// stop there.
bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Only gathers a run of these characters in any order; whether the run is a valid number is
// checked later (isInteger parses it with from_chars).
bool isNumberChar(int c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describeByte(int c) {
  if (c < 0) return "end of stream";
  // Printable ASCII is shown quoted; a space, a control byte or a high byte is shown in hex, e.g.
  // 0xC3 gives "byte 0xC3".
  if (c >= 0x21 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  static const char* hex = "0123456789ABCDEF";
  return std::string("byte 0x") + hex[(c >> 4) & 0xF] + hex[c & 0xF];
}

}  // namespace

// The buffer is never smaller than 64 bytes (a request for 10 gets 64) and is not allocated until
// the first read.
StreamReader::StreamReader(ByteSource& source, Mode mode, std::size_t bufferSize)
    : source_(source), mode_(mode), bufferSize_(std::max<std::size_t>(bufferSize, 64)) {}

void StreamReader::allocateBuffer() {
  if (buffer_.empty()) buffer_.resize(bufferSize_);
}

// Looks only at bytes already buffered and never calls the source, so it cannot block; blanks it
// skips are counted in total_ but against no message limit.
bool StreamReader::messageBuffered() {
  while (pos_ < end_ && mode_ == Mode::Lenient && isBlank(static_cast<unsigned char>(buffer_[pos_]))) {
    ++pos_;
    ++total_;
  }
  return pos_ < end_;
}

// Returns early while unread bytes remain, since freeing them would lose the start of the next
// request; swapping with an empty vector gives the memory back, which clear() would not.
void StreamReader::releaseBuffer() {
  if (pos_ < end_ || buffer_.empty()) return;
  wipeBytes(buffer_.data(), buffer_.size());
  std::vector<char>().swap(buffer_);
  pos_ = end_ = 0;
}

// Compacts first: with pos_=60 and end_=100, the 40 unread bytes move to the front and pos_=0,
// end_=40. Returns false only when readSome gave 0, meaning the end of the stream or a stop that
// ended an Idle wait.
bool StreamReader::fill(Wait wait) {
  allocateBuffer();
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == buffer_.size()) return true;
  std::size_t n = source_.readSome(buffer_.data() + end_, buffer_.size() - end_, wait);
  end_ += n;
  return n > 0;
}

// Keeps [pos_, end_) intact, because those bytes already belong to the peer's next request.
void StreamReader::wipeConsumed() {
  wipeBytes(buffer_.data(), pos_);
  wipeBytes(buffer_.data() + end_, buffer_.size() - end_);
}

// total_ always grows; the size check applies only while a message is being read. With a limit of
// 16 MiB, the first byte past it throws.
void StreamReader::countMessageBytes(std::size_t n) {
  total_ += n;
  if (limits_ == nullptr) return;
  messageBytes_ += n;
  if (messageBytes_ > limits_->maxMessageBytes)
    throw LimitExceeded("message larger than " + std::to_string(limits_->maxMessageBytes) + " bytes");
}

unsigned char StreamReader::get() {
  // Inside a message the end of the stream is an error, whereas peekByte reports it as -1 so that
  // callers can name what they found.
  if (pos_ == end_ && !fill(Wait::Expected)) throw ConnectionClosed("connection closed inside a message");
  countMessageBytes(1);
  return static_cast<unsigned char>(buffer_[pos_++]);
}

int StreamReader::peekByte() {
  if (pos_ == end_ && !fill(Wait::Expected)) return -1;
  return static_cast<unsigned char>(buffer_[pos_]);
}

// Blanks are consumed with get, so they count toward the message size limit.
void StreamReader::skipBlanks() {
  if (mode_ == Mode::Strict) return;
  while (isBlank(peekByte())) get();
}

void StreamReader::expect(char c) {
  skipBlanks();
  int got = peekByte();
  if (got != static_cast<unsigned char>(c))
    throw ProtocolError(std::string("expected '") + c + "', found " + describeByte(got));
  get();
}

// Blanks between messages are skipped and each new fill still uses the caller's wait, because a
// blank does not start a message.
bool StreamReader::nextMessage(Wait wait) {
  for (;;) {
    if (pos_ == end_ && !fill(wait)) return false;
    if (mode_ == Mode::Lenient && isBlank(static_cast<unsigned char>(buffer_[pos_]))) {
      ++pos_;
      ++total_;
      continue;
    }
    return true;
  }
}

std::string_view StreamReader::peek(std::size_t n, Wait first) {
  allocateBuffer();
  // Capping n at the buffer size lets the loop end: with a 64-byte buffer, a request for 100 bytes
  // returns at most 64.
  n = std::min(n, buffer_.size());
  while (end_ - pos_ < n) {
    if (!fill(end_ == pos_ ? first : Wait::Expected)) break;
  }
  return std::string_view(buffer_.data() + pos_, std::min(n, end_ - pos_));
}

// Skipped bytes add to total_ but bypass countMessageBytes, so no message limit applies to them.
void StreamReader::skip(std::size_t n) {
  while (n > 0) {
    if (pos_ == end_ && !fill(Wait::Expected)) throw ConnectionClosed("connection closed inside a message");
    std::size_t k = std::min(n, end_ - pos_);
    pos_ += k;
    total_ += k;
    n -= k;
  }
}

Value StreamReader::readMessage(const ReadLimits& limits, bool errorLeftOpen) {
  limits_ = &limits;
  messageBytes_ = 0;
  errorLeftOpen_ = errorLeftOpen;
  // The guard clears limits_ even when a ProtocolError or LimitExceeded unwinds, so no pointer to
  // the caller's limits outlives the call.
  struct Reset {
    StreamReader* r;
    ~Reset() { r->limits_ = nullptr; }
  } reset{this};
  skipBlanks();
  if (peekByte() != '{') throw ProtocolError("expected the start of a message, found " + describeByte(peekByte()));
  // The top-level object gets depth 0, so with maxDepth 64 the 65th nested container is rejected.
  return readObject(0, true);
}

Value StreamReader::readValue(std::size_t depth) {
  skipBlanks();
  int c = peekByte();
  switch (c) {
    case '{':
      return readObject(depth + 1, false);
    case '[':
      return readArray(depth + 1);
    case '"':
      return Value::string(readString());
    case 't':
    case 'f':
    case 'n':
      // 't', 'f' and 'n' only pick the path; readLiteral checks the whole word.
      return readLiteral();
    default:
      if (isNumberChar(c)) return Value::numberText(readNumberText());
      throw ProtocolError("expected a value, found " + describeByte(c));
  }
}

Value StreamReader::readObject(std::size_t depth, bool topLevel) {
  // Depth is checked before '{' is consumed, so a too-deep message fails without reading further.
  if (depth > limits_->maxDepth) throw ProtocolError("values nested too deeply");
  expect('{');
  std::vector<std::pair<std::string, Value>> members;
  skipBlanks();
  if (peekByte() == '}') {
    get();
    return Value::object();
  }
  for (;;) {
    skipBlanks();
    if (peekByte() != '"') throw ProtocolError("expected a member name, found " + describeByte(peekByte()));
    std::string key = readString();
    expect(':');
    skipBlanks();
    Value v;
    // A "data" member holding an array is read by its count, at any depth, because its raw bytes
    // may contain quotes, brackets or anything else.
    if (key == "data" && peekByte() == '[') {
      v = readDataArray();
    } else {
      v = readValue(depth);
    }
    members.emplace_back(std::move(key), std::move(v));
    // For an error answer such as {"error":"x" the reader returns after the value and never waits
    // for a ',' or '}' that will not come.
    if (topLevel && errorLeftOpen_ && members.size() == 1 && members.front().first == "error")
      return Value::object(std::move(members));
    skipBlanks();
    unsigned char c = get();
    if (c == '}') break;
    if (c != ',') throw ProtocolError("expected ',' or '}', found " + describeByte(c));
  }
  return Value::object(std::move(members));
}

Value StreamReader::readArray(std::size_t depth) {
  if (depth > limits_->maxDepth) throw ProtocolError("values nested too deeply");
  expect('[');
  std::vector<Value> items;
  skipBlanks();
  if (peekByte() == ']') {
    get();
    return Value::array();
  }
  for (;;) {
    items.push_back(readValue(depth));
    skipBlanks();
    unsigned char c = get();
    if (c == ']') break;
    if (c != ',') throw ProtocolError("expected ',' or ']', found " + describeByte(c));
  }
  return Value::array(std::move(items));
}

std::string StreamReader::readString() {
  expect('"');
  std::u16string units;
  for (;;) {
    unsigned char c = get();
    if (c == '"') break;
    if (c != '\\') {
      units.push_back(static_cast<char16_t>(c));
      continue;
    }
    unsigned char e = get();
    switch (e) {
      case 'b':
        units.push_back(u'\b');
        break;
      case 'f':
        units.push_back(u'\f');
        break;
      case 'n':
        units.push_back(u'\n');
        break;
      case 'r':
        units.push_back(u'\r');
        break;
      case 't':
        units.push_back(u'\t');
        break;
      case 'u': {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
          int d = hexDigit(get());
          if (d < 0) throw ProtocolError("bad \\u escape in a string");
          v = v * 16 + static_cast<unsigned>(d);
        }
        units.push_back(static_cast<char16_t>(v));
        break;
      }
      default:
        units.push_back(static_cast<char16_t>(e));
        break;  // '"', '\\', '/' and others
    }
  }
  std::string out = text::utf16ToUtf8(units);
  // The string may be a password, so the whole capacity of the scratch buffer is overwritten, not
  // only its used length.
  wipeBytes(units.data(), units.capacity() * sizeof(char16_t));
  return out;
}

std::string StreamReader::readNumberText() {
  std::string s;
  while (isNumberChar(peekByte())) {
    s.push_back(static_cast<char>(get()));
    // The 65th character throws, bounding the work on a run of digits that never ends.
    if (s.size() > 64) throw ProtocolError("number too long");
  }
  if (s.empty()) throw ProtocolError("expected a number, found " + describeByte(peekByte()));
  return s;
}

Value StreamReader::readLiteral() {
  std::string word;
  // Stops at the first byte that is not a lowercase letter or after five letters: "true," yields
  // "true", while "nulls" and "truex" are rejected whole.
  while (word.size() < 5) {
    int c = peekByte();
    if (c < 'a' || c > 'z') break;
    word.push_back(static_cast<char>(get()));
  }
  if (word == "true") return Value::boolean(true);
  if (word == "false") return Value::boolean(false);
  if (word == "null") return Value::null();
  throw ProtocolError("unknown word '" + word + "'");
}

std::int64_t StreamReader::readDataCount() {
  expect('[');
  if (mode_ == Mode::Lenient) skipBlanks();
  std::string digits = readNumberText();
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars rejects a leading '+' and stops at '.', so "+5" and "1.5" fail here. INT64_MIN is
  // refused because callers negate n to get the length.
  if (ec != std::errc() || p != digits.data() + digits.size() || n == std::numeric_limits<std::int64_t>::min())
    throw ProtocolError("bad data block length '" + digits + "'");
  // The count may be padded with blanks (the writer reserves a fixed width for it).
  while (isBlank(peekByte())) get();
  int c = peekByte();
  if (c != ',') throw ProtocolError("expected ',' after a data block length, found " + describeByte(c));
  get();
  return n;
}

void StreamReader::readRaw(std::size_t n, std::string* sink) {
  while (n > 0) {
    // A block may span several fills; each piece is copied straight from the buffer, or dropped
    // when sink is null, and counted against the message limit.
    if (pos_ == end_ && !fill(Wait::Expected)) throw ConnectionClosed("connection closed inside a data block");
    std::size_t k = std::min(n, end_ - pos_);
    if (sink) sink->append(buffer_.data() + pos_, k);
    pos_ += k;
    countMessageBytes(k);
    n -= k;
  }
}

Value StreamReader::readDataArray() {
  std::int64_t n = readDataCount();
  // The sign only marks the chunk (negative is the last one); N=-3 means 3 bytes, and the Value
  // keeps -3.
  std::uint64_t count = n < 0 ? static_cast<std::uint64_t>(-n) : static_cast<std::uint64_t>(n);
  // The count is checked before reserve, so a huge declared length cannot force a huge allocation.
  if (count > limits_->maxMessageBytes)
    throw LimitExceeded("data block of " + std::to_string(count) + " bytes is larger than " +
                        std::to_string(limits_->maxMessageBytes) + " bytes");
  std::string bytes;
  bytes.reserve(count);
  readRaw(count, &bytes);
  expect(']');
  return Value::data(n, std::move(bytes));
}

std::int64_t StreamReader::readDataChunk(std::string& sink, std::uint64_t keepLimit, bool* overflowed,
                                         std::size_t maxChunk) {
  ReadLimits limits;
  // The extra 64 bytes leave room for the {"data":[N, ]} framing around a chunk of up to maxChunk
  // bytes.
  limits.maxMessageBytes = maxChunk + 64;
  limits_ = &limits;
  messageBytes_ = 0;
  struct Reset {
    StreamReader* r;
    ~Reset() { r->limits_ = nullptr; }
  } reset{this};
  // The part was asked for: it is owed, and a stop waits for it.
  if (!nextMessage(Wait::Expected)) throw ConnectionClosed("connection closed while a value was being sent");
  expect('{');
  skipBlanks();
  if (peekByte() != '"' || readString() != "data") throw ProtocolError("expected a data block");
  expect(':');
  std::int64_t n = readDataCount();
  std::uint64_t count = n < 0 ? static_cast<std::uint64_t>(-n) : static_cast<std::uint64_t>(n);
  if (count > maxChunk)
    throw LimitExceeded("data chunk of " + std::to_string(count) + " bytes is larger than " + std::to_string(maxChunk) +
                        " bytes");
  // Once *overflowed is set, every later chunk is dropped as well, even a small one. With
  // keepLimit 100, sink at 90 bytes and a count of 20, this chunk is dropped.
  if (!*overflowed && sink.size() + count <= keepLimit) {
    // The value may be a password: a buffer it outgrows is wiped, not just freed.
    reserveForValue(sink, sink.size() + count, keepLimit);
    readRaw(count, &sink);
  } else {
    *overflowed = true;
    readRaw(count, nullptr);
  }
  expect(']');
  expect('}');
  return n;
}

}  // namespace zuzudid::datasnap
