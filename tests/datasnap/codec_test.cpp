// The stream tokenizer, the writer and the row codec on their own.
#include <gtest/gtest.h>

#include "datasnap/errors.h"
#include "datasnap/row.h"
#include "datasnap/stream_reader.h"
#include "datasnap/stream_writer.h"
#include "test_server.h"

namespace zuzudid::datasnap::testing {
namespace {

// Hands out its bytes a few at a time, as TCP may.
class PieceSource : public ByteSource {
 public:
  // readSome ignores its Wait argument and returns 0 once every byte has been handed out.
  PieceSource(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  std::size_t readSome(char* buffer, std::size_t n, Wait) override {
    // k is capped by the caller's room, the piece size and what remains, so each split size from 1
    // byte upward is tried.
    std::size_t k = std::min({n, piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buffer);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// The data block's 9 bytes include a quote, brackets, a comma, a NUL and 0xFF. The reader must
// take them by count rather than parse them. Blanks and CRLF between messages are accepted in the
// default mode.
TEST(StreamReader, MessagesAcrossAnySplit) {
  std::string stream = std::string("{\"method\":\"execute\",\"params\":[{\"handle\":[7]},{\"data\":[9,\"]},{x,") +
                       std::string("\0\xFF", 2) + "]}]} \r\n\t{\"method\":\"next_result\",\"params\":[1]}";
  for (std::size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
    PieceSource src(stream, piece);
    StreamReader r(src);
    ASSERT_TRUE(r.nextMessage());
    Value m = r.readMessage(ReadLimits{});
    EXPECT_EQ(m.find("method")->asString(), "execute");
    const Value& data = *m.find("params")->items()[1].find("data");
    EXPECT_EQ(data.dataCount(), 9);
    // The 7 bytes of "]},{x, plus NUL and 0xFF make up the count of 9.
    EXPECT_EQ(data.dataBytes(), std::string("\"]},{x,\0\xFF", 9));
    ASSERT_TRUE(r.nextMessage());
    EXPECT_EQ(r.readMessage(ReadLimits{}).find("params")->items()[0].asInteger(), 1);
    EXPECT_FALSE(r.nextMessage());
  }
}

// The raw byte 0xE1 is read as Latin-1 U+00E1 and returned as UTF-8. The surrogate pair becomes
// U+1F600, and "\x" yields "x".
TEST(StreamReader, Latin1BytesAndEscapes) {
  std::string stream = "{\"s\":\"Ol\xE1 \\u00e3\\u2713 \\\"q\\\" \\\\ \\n\\t\\/\\x \\ud83d\\ude00\"}";
  PieceSource src(stream, 1);
  StreamReader r(src);
  Value m = r.readMessage(ReadLimits{});
  EXPECT_EQ(m.find("s")->asString(), "Ol\u00e1 \u00e3\u2713 \"q\" \\ \n\t/x \U0001F600");
}

TEST(StreamReader, LiteralsNumbersAndNesting) {
  PieceSource src("{\"a\":[true,false,null,-12,3.5,[],{}]}", 2);
  StreamReader r(src);
  Value m = r.readMessage(ReadLimits{});
  const auto& a = m.find("a")->items();
  ASSERT_EQ(a.size(), 7u);
  EXPECT_TRUE(a[0].asBoolean());
  EXPECT_FALSE(a[1].asBoolean());
  EXPECT_TRUE(a[2].isNull());
  EXPECT_EQ(a[3].asInteger(), -12);
  EXPECT_FALSE(a[4].isInteger());
  EXPECT_TRUE(a[5].items().empty());
  EXPECT_TRUE(a[6].members().empty());
}

TEST(StreamReader, MalformedAndOversizedInput) {
  struct Case {
    const char* name;
    std::string stream;
  };
  for (const Case& c : std::vector<Case>{{"unterminated", "{\"a\":[1,2"},
                                         {"bad separator", "{\"a\":1;\"b\":2}"},
                                         {"bad word", "{\"a\":tru}"},
                                         {"not an object", "[1]"},
                                         {"short data", "{\"data\":[5,abc]}"},
                                         {"deep", std::string(100, '[')}}) {
    // A run of '[' is wrapped as the value of "a", so the reader meets it inside an object instead
    // of refusing it as not an object.
    PieceSource src(c.stream.front() == '[' ? "{\"a\":" + c.stream : c.stream, 3);
    StreamReader r(src);
    EXPECT_THROW(r.readMessage(ReadLimits{}), ProtocolError) << c.name;
  }
  // Going past maxMessageBytes throws LimitExceeded, a distinct error from ProtocolError.
  PieceSource big("{\"a\":\"" + std::string(2000, 'x') + "\"}", 100);
  StreamReader r(big);
  ReadLimits small;
  small.maxMessageBytes = 1000;
  EXPECT_THROW(r.readMessage(small), LimitExceeded);
}

// In strict mode a blank before a message or between tokens is a ProtocolError.
TEST(StreamReader, StrictModeRefusesBlanks) {
  for (const char* s : {"{\"result\": [0]}", "{\"result\":[0 ]}", " {\"result\":[0]}"}) {
    PieceSource src(s, 4);
    StreamReader r(src, StreamReader::Mode::Strict);
    // The error may come from nextMessage itself, for the leading blank, so both calls sit inside
    // the checked block.
    EXPECT_THROW({ r.nextMessage() ? r.readMessage(ReadLimits{}) : Value(); }, ProtocolError) << s;
  }
  // The padding after a data block's count is the one place blanks belong.
  PieceSource src("{\"result\":[{\"data\":[-3       ,abc]}]}", 4);
  StreamReader r(src, StreamReader::Mode::Strict);
  Value m = r.readMessage(ReadLimits{});
  EXPECT_EQ(m.find("result")->items()[0].find("data")->dataBytes(), "abc");
}

TEST(StreamReader, ErrorAnswerEndsAtItsInnerBrace) {
  PieceSource src("{\"error\":{\"name\":\"E\",\"code\":5,\"message\":\"m\"}{\"result\":[]}", 5);
  StreamReader r(src, StreamReader::Mode::Strict);
  // The true argument lets an error answer end at its inner closing brace, matching
  // answers::error; the next message starts right after it.
  Value e = r.readMessage(ReadLimits{}, true);
  EXPECT_EQ(e.find("error")->find("code")->asInteger(), 5);
  Value next = r.readMessage(ReadLimits{}, true);
  EXPECT_TRUE(next.find("result")->items().empty());
}

// Each call returns the block's count, negative for a last part. A zero count does not stop the
// reader, which goes on to the next block.
TEST(StreamReader, DataChunksWithPaddingEmptyLastAndKeepLimit) {
  PieceSource src("{\"data\":[3        ,abc]}{\"data\":[2,de]}{\"data\":[0,]}{\"data\":[-2   ,fg]}", 3);
  StreamReader r(src);
  std::string sink;
  bool overflowed = false;
  EXPECT_EQ(r.readDataChunk(sink, 100, &overflowed, 1000), 3);
  EXPECT_EQ(r.readDataChunk(sink, 100, &overflowed, 1000), 2);
  EXPECT_EQ(r.readDataChunk(sink, 100, &overflowed, 1000), 0);
  EXPECT_EQ(sink, "abcde");
  EXPECT_FALSE(overflowed);
  // Past the keep limit the bytes are read but dropped.
  EXPECT_EQ(r.readDataChunk(sink, 6, &overflowed, 1000), -2);
  EXPECT_TRUE(overflowed);
  EXPECT_EQ(sink, "abcde");
  EXPECT_FALSE(r.nextMessage());
}

TEST(StreamWriter, EscapesAndLatin1) {
  std::string out;
  appendQuoted(out, "a\"b\\c\b\f\n\r\t\x01 \u00e9\u00ff\u0100\u2713\U0001F600");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001 \xE9\xFF\\u0100\\u2713\\uD83D\\uDE00\"");
  std::string data;
  // The count -4 is padded with blanks to 9 characters before the comma.
  appendData(data, -4, "ab]}", 9);
  EXPECT_EQ(data, "{\"data\":[-4       ,ab]}]}");
}

TEST(Row, StringEncodingOfTheNote) {
  struct Case {
    const char* text;
    std::string encoded;
  };
  // Plain Latin-1 stays one byte per character. 0xFF switches the rest of the string to big-endian
  // 16-bit units: "a✓b" is 61, FF, then 2713 and 0062. U+00FF itself needs the switch, since 0xFF
  // is the marker.
  for (const Case& c : std::vector<Case>{{"Ol\u00e1", bytes({0x4F, 0x6C, 0xE1})},
                                         {"\u00ff", bytes({0xFF, 0x00, 0xFF})},
                                         {"a\u2713b", bytes({0x61, 0xFF, 0x27, 0x13, 0x00, 0x62})},
                                         {"", ""},
                                         {"\U0001F600x", bytes({0xFF, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x78})}}) {
    EXPECT_EQ(row::encodeString(c.text), c.encoded) << c.text;
    EXPECT_EQ(row::decodeString(c.encoded), c.text) << c.text;
  }
  // An odd byte after the switch cannot form a 16-bit unit.
  EXPECT_THROW(row::decodeString(bytes({0x61, 0xFF, 0x27})), ProtocolError);
}

TEST(Row, IntegersAndBooleans) {
  struct Case {
    std::int64_t value;
    std::string encoded;
  };
  // The header counts the big-endian bytes that follow: 0 needs none (0x60), and 300 = 0x012C
  // takes two (0x62 01 2C). -5 is written under header 0x21 with 05.
  for (const Case& c : std::vector<Case>{{0, bytes({0x60})},
                                         {1, bytes({0x61, 0x01})},
                                         {300, bytes({0x62, 0x01, 0x2C})},
                                         {2147483647, bytes({0x64, 0x7F, 0xFF, 0xFF, 0xFF})},
                                         {-5, bytes({0x21, 0x05})}}) {
    EXPECT_EQ(row::encodeInteger(c.value), c.encoded) << c.value;
    row::RowReader r(c.encoded);
    EXPECT_EQ(r.next().asInteger(), c.value);
  }
  row::RowWriter w;
  w.boolean(true);
  w.boolean(false);
  w.null();
  EXPECT_EQ(w.bytes(), bytes({0x60, 0x20, 0xC0}));
  row::RowReader r(w.bytes());
  EXPECT_TRUE(r.next().asBoolean());
  EXPECT_FALSE(r.next().asBoolean());
  EXPECT_EQ(r.next().kind, row::Field::Kind::Null);
  EXPECT_TRUE(r.atEnd());
}

// The writer fills a 30720-byte buffer. Tiny fields take a 1-byte header, so 31 bytes cost 32; big
// fields take 3, so 32 bytes cost 35. With a 3-byte header for the split field, 30720 - 32 - 35 -
// 3 = 30650 bytes fit inline and 9350 of the 40000 are handed back.
TEST(Row, TinyBigAndSplitFields) {
  row::RowWriter w;
  std::string big(40000, 'p');
  EXPECT_TRUE(w.payload(std::string(31, 't')).empty());  // tiny up to 31 bytes
  EXPECT_TRUE(w.payload(std::string(32, 'b')).empty());  // big from 32
  std::string_view rest = w.payload(big);                // split at the buffer's end
  EXPECT_EQ(rest.size(), 40000u - (30720 - 32 - 35 - 3));
  std::string_view rest2 = w.payload(std::string(3000, 'q'));  // the next gets 1 024 inline
  EXPECT_EQ(rest2.size(), 3000u - 1024);
  row::RowReader r(w.bytes());
  row::Field f = r.next();
  EXPECT_TRUE(f.tiny);
  EXPECT_EQ(f.payload.size(), 31u);
  f = r.next();
  EXPECT_FALSE(f.tiny);
  EXPECT_FALSE(f.continues);
  EXPECT_EQ(f.payload.size(), 32u);
  f = r.next();
  EXPECT_TRUE(f.continues);
  EXPECT_EQ(f.payload.size(), 30720u - 32 - 35 - 3);
  f = r.next();
  EXPECT_TRUE(f.continues);
  EXPECT_EQ(f.payload.size(), 1024u);
  EXPECT_TRUE(r.atEnd());
  // A reader accepts the big form for short payloads too, and the other headers.
  std::string other = bytes({0x10, 0x00, 0x02, 'h', 'i', 0x08, 0, 0, 1, 0, 0x40, 0, 0, 0, 2, '{', '}', 0x02});
  // 0x10 00 02 is the big form for 2 bytes. 0x08 carries a blob length of 00 00 01 00 = 256. 0x40
  // takes a four-byte length, and 0x02 stands alone.
  row::RowReader o(other);
  EXPECT_EQ(o.next().payload, "hi");
  f = o.next();
  EXPECT_EQ(f.kind, row::Field::Kind::Blob);
  EXPECT_EQ(f.blobLength, 256u);
  EXPECT_EQ(o.next().payload, "{}");
  EXPECT_EQ(o.next().kind, row::Field::Kind::Callback);
  std::string shortRow = bytes({0x25, 'a'});
  // Header 0x25 announces 5 bytes but only 'a' follows, so reading the field throws.
  row::RowReader truncated(shortRow);
  EXPECT_THROW(truncated.next(), ProtocolError);
}

}  // namespace
}  // namespace zuzudid::datasnap::testing
