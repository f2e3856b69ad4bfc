/*
 * Tests the Base64 encoder in its single-line and 76-character CR LF layouts. It also tests three
 * readers: the strict decoder, which returns nullopt on malformed text; the lenient decoder, which
 * skips anything outside the alphabet; and the lenient decoder fed in pieces. Round trips check
 * that both readings give back what either layout encoded. The piecewise test checks that feed
 * followed by finish yields exactly what one whole-text lenient call yields, wherever the text is
 * cut.
 */
#include "text/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace zuzudid::text;

namespace {

// Turns decoded bytes into a std::string so they compare directly with text literals and strings.
std::string asText(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

TEST(Base64, EncodesOnOneLineWithPadding) {
  EXPECT_EQ(base64Encode(std::string_view("")), "");
  EXPECT_EQ(base64Encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64Encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64Encode(std::string_view("foo")), "Zm9v");
  // FB FF BF splits into the 6-bit groups 62, 63, 62, 63, which shows these two values map to '+'
  // and '/'.
  EXPECT_EQ(base64Encode(std::string_view("\xFB\xFF\xBF", 3)), "+/+/");
  EXPECT_EQ(base64Encode(std::string(200, 'x')).find_first_of("\r\n"), std::string::npos);
}

TEST(Base64, LinesOf76CharactersEachFullOneEndedByCrLf) {
  // Each 57 bytes encode to exactly 76 characters, so 118 bytes give two full lines plus 4 bytes
  // of 8 characters: 2 * 78 + 8 = 164.
  const std::string bytes(57 * 2 + 4, '\x5A');
  const std::string text = base64Encode(bytes, Base64Layout::lines76CrLf);
  ASSERT_EQ(text.size(), 78u * 2 + 8);
  EXPECT_EQ(text.substr(76, 2), "\r\n");
  EXPECT_EQ(text.substr(154, 2), "\r\n");
  // The tail after the second CR LF equals the single-line encoding of the last 4 bytes, so a
  // short last line gets no line break.
  EXPECT_EQ(text.substr(156), base64Encode(bytes.substr(114)));
  // Exactly full lines: the last one keeps its line break.
  EXPECT_EQ(base64Encode(std::string(57, 'a'), Base64Layout::lines76CrLf).size(), 78u);
  EXPECT_EQ(base64Encode(std::string(57, 'a'), Base64Layout::lines76CrLf).substr(76), "\r\n");
}

// Whitespace anywhere is skipped and final padding may be left out, but the strict reader rejects
// three things: a last group of one character, data after padding, and padding that does not fit
// the group's length.
TEST(Base64, StrictReading) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"Zm9v", "foo"},
      {"Zg==", "f"},
      {"Zg", "f"},  // final padding left out
      {"Zm8", "fo"},
      {" Zm\r\n9v\t", "foo"},
      {"Zg= =", "f"},
      {"", ""},
      {"Zm9v!", std::nullopt},     // foreign character
      {"Zg==Zg==", std::nullopt},  // data after padding
      {"Z", std::nullopt},         // a length Base64 cannot give
      {"Zm9v=", std::nullopt},
      {"Zm8==", std::nullopt},
      {"Zg=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
}

TEST(Base64, LenientReadingSkipsEverythingOutsideTheAlphabet) {
  EXPECT_EQ(asText(base64DecodeLenient("Zm9v")), "foo");
  EXPECT_EQ(asText(base64DecodeLenient("Z!m=9\x80v\r\n")), "foo");
  // Dropping both "=" pairs leaves the four characters ZgZg, read as one group of 3 bytes rather
  // than two separate "f"s.
  EXPECT_EQ(asText(base64DecodeLenient("Zg==Zg==")), std::string("f\x06`", 3));  // "=" is skipped too
  // The first four characters give "foo", and the single fifth one carries too few bits for a
  // byte.
  EXPECT_EQ(asText(base64DecodeLenient("Zm9vZ")), "foo");                        // a dangling character is dropped
  EXPECT_EQ(asText(base64DecodeLenient("Zg")), "f");
  EXPECT_TRUE(base64DecodeLenient("!!==\r\n").empty());
}

TEST(Base64, BothReadingsGiveBackWhatWasEncoded) {
  std::string bytes;
  // Since 37 is odd, (i * 37 + 11) & 0xFF runs through all 256 byte values once in every 256 steps
  // of i.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xFF);
  // Lengths are chosen around the 3-byte group and the 57-byte line boundaries, including the
  // empty input.
  for (std::size_t n : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 114u, 1000u}) {
    const std::string part = bytes.substr(0, n);
    for (Base64Layout layout : {Base64Layout::singleLine, Base64Layout::lines76CrLf}) {
      const std::string text = base64Encode(part, layout);
      EXPECT_EQ(base64Decode(text), part) << n;
      EXPECT_EQ(asText(base64DecodeLenient(text)), part) << n;
    }
  }
}

// Parts cut anywhere (inside a group, inside CR LF, before padding, into single characters)
// give the bytes the lenient reading gives for the whole text.
TEST(Base64, ReadingInPartsGivesWhatTheWholeTextGives) {
  std::string bytes;
  for (int i = 0; i < 500; ++i) bytes.push_back(static_cast<char>((i * 73 + 11) & 0xFF));
  const std::vector<std::string> texts = {
      base64Encode(bytes, Base64Layout::lines76CrLf),
      base64Encode(std::string_view(bytes).substr(0, 499), Base64Layout::lines76CrLf),  // "=" padding
      base64Encode(std::string_view(bytes).substr(0, 498)),                             // "==" padding
      "Zm9v\r\nYm*Fy!",
      "Zg",
      "Z",
      ""};
  for (const std::string& text : texts) {
    const std::string whole = asText(base64DecodeLenient(text));
    for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{77},
                                   std::size_t{78}, std::size_t{4096}}) {
      SCOPED_TRACE(text.substr(0, 20) + " in parts of " + std::to_string(size));
      Base64LenientDecoder decoder;
      std::string out;
      // The last part may be shorter than size, because substr stops at the end of the text.
      for (std::size_t at = 0; at < text.size(); at += size) decoder.feed(std::string_view(text).substr(at, size), out);
      decoder.finish(out);
      EXPECT_EQ(out, whole);
    }
  }
}
