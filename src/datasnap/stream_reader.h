#pragma once
// Streaming tokenizer of the DBX stream. It pulls bytes from a ByteSource as it needs them and
// never expects a message to arrive in one piece: TCP may split anywhere, even inside the raw
// bytes of a data block, and one read may carry the end of one message and the start of the
// next. Text is Latin-1 (each raw byte b is U+00bb) with JSON-style escapes; it is turned
// into UTF-8. {"data":[N,<|N| raw bytes>]} blocks are read by count, never by scanning.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datasnap/value.h"

namespace zuzudid::datasnap {

// How long a read may wait for the peer, and whether a stopping server may end the wait.
enum class Wait {
  // Between calls. A Delphi client keeps its connection open for hours: no time limit. A
  // stopping server ends the wait (and the connection) here and nowhere else.
  Idle,
  // Between messages of a call in flight (an answer has parts the client has yet to fetch):
  // no time limit, and a stop waits for it.
  Held,
  // The peer owes bytes: the rest of a message, a part of a value it was asked for, an
  // answer. The read timeout applies.
  Expected,
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Blocks until at least one byte is available and copies up to n bytes into buffer; returns
  // 0 when the stream has ended (or a stop ended an Idle wait). Throws ConnectionTimedOut
  // when an Expected read times out.
  virtual std::size_t readSome(char* buffer, std::size_t n, Wait wait) = 0;
  // The first complete request has arrived: the connection has shown it is a client, and the
  // time limit of a new connection no longer applies.
  virtual void handshakeDone() {}
};

struct ReadLimits {
  std::size_t maxMessageBytes = 16 * 1024 * 1024;  // one message, data blocks included
  std::size_t maxDepth = 64;                       // nesting of arrays and objects
};

class StreamReader {
 public:
  // Lenient: blanks (space, TAB, CR, LF) may stand between any two tokens, as the server
  // side accepts. Strict: no blanks anywhere except the padding after a data block's count,
  // which is what a Delphi client tolerates in answers.
  enum class Mode { Lenient, Strict };

  explicit StreamReader(ByteSource& source, Mode mode = Mode::Lenient, std::size_t bufferSize = 64 * 1024);

  // Waits for the next message: skips blanks (lenient mode) and returns false when the stream
  // ended cleanly between two messages. wait says how long the first byte may take; once a
  // message has begun, every read is Expected.
  bool nextMessage(Wait wait = Wait::Idle);

  // Up to n bytes ahead without consuming them (fewer only at the end of the stream). The
  // first byte may take as long as first allows, the others are Expected.
  std::string_view peek(std::size_t n, Wait first = Wait::Idle);
  void skip(std::size_t n);

  // One top-level object. With errorLeftOpen, an object whose first key is "error" ends right
  // after that member's value: a DataSnap error answer never writes the outer closing brace.
  Value readMessage(const ReadLimits& limits, bool errorLeftOpen = false);

  // One {"data":[N<blanks>,<|N| bytes>]} object on its own. Appends the bytes to sink while
  // sink stays within keepLimit bytes; past that the bytes are read and dropped and
  // *overflowed is set, so the stream stays in step. Returns the signed N.
  std::int64_t readDataChunk(std::string& sink, std::uint64_t keepLimit, bool* overflowed, std::size_t maxChunk);

  // True when a message has begun in what was already read (blanks before it are skipped):
  // serving it needs no wait for the peer's next request.
  bool messageBuffered();
  // Wipes and frees the read buffer when it holds nothing unread; the next read allocates it
  // again. A connection that waits between calls keeps no buffer.
  void releaseBuffer();

  // Bytes consumed since construction (for tests and statistics).
  std::uint64_t consumed() const { return total_; }

  // Overwrites every byte of the buffer except those received and not yet read: what a
  // finished request carried (passwords and PINs among it) does not stay in memory.
  void wipeConsumed();
  // The read buffer, for tests that check what it still holds.
  std::string_view bufferForTesting() const { return std::string_view(buffer_.data(), buffer_.size()); }

 private:
  bool fill(Wait wait);
  void allocateBuffer();
  unsigned char get();
  int peekByte();  // -1 at end of stream
  void skipBlanks();
  void expect(char c);
  Value readValue(std::size_t depth);
  Value readObject(std::size_t depth, bool topLevel);
  Value readArray(std::size_t depth);
  std::string readString();
  std::string readNumberText();
  Value readLiteral();
  Value readDataArray();
  std::int64_t readDataCount();
  void countMessageBytes(std::size_t n);
  void readRaw(std::size_t n, std::string* sink);

  ByteSource& source_;
  Mode mode_;
  std::size_t bufferSize_;
  std::vector<char> buffer_;  // empty until the first read and after releaseBuffer()
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t total_ = 0;
  // Bounds of the message being read.
  const ReadLimits* limits_ = nullptr;
  std::size_t messageBytes_ = 0;
  bool errorLeftOpen_ = false;
};

}  // namespace zuzudid::datasnap
