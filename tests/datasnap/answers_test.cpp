// The server's fixed-shape messages, byte for byte as the protocol note writes them.
#include <gtest/gtest.h>

#include <string>

#include "datasnap/answers.h"

namespace zuzudid::datasnap {
namespace {

// label names each instantiated test; written is built when the suite is instantiated, so a
// throwing answer function fails there.
struct Shape {
  const char* label;
  std::string written;
  std::string expected;
};

class Answers : public testing::TestWithParam<Shape> {};

TEST_P(Answers, AreWrittenAsTheNoteShowsThem) { EXPECT_EQ(GetParam().written, GetParam().expected); }

// Data blocks carry their count and then the raw bytes unescaped, so the "]}" of "ab]}" sits
// unchanged inside the answer. A negative count, -4 for 4 bytes, marks the last part. Error texts
// are quoted: ã becomes the single Latin-1 byte 0xE3, and quote and newline are escaped.
INSTANTIATE_TEST_SUITE_P(
    FixedShapes, Answers,
    testing::Values(
        // A procedure with only in-parameters.
        Shape{"ResultWithoutRow", answers::executeResult(std::nullopt), R"({"result":[{"rows":[0]}]})"},
        Shape{"ResultWithRow", answers::executeResult(std::string_view("\x01\x2B\x41", 3)),
              std::string("{\"result\":[{\"rows\":[0]},{\"data\":[3,\x01\x2B\x41]}]}")},
        Shape{"PartWithMoreToCome", answers::valuePart("abc", false), R"({"result":[{"data":[3,abc]}]})"},
        Shape{"LastPartNegated", answers::valuePart("ab]}", true), R"({"result":[{"data":[-4,ab]}]}]})"},
        Shape{"EmptyLastPart", answers::valuePart("", true), R"({"result":[{"data":[0,]}]})"},
        Shape{"PartRequest", answers::partRequest(2, 7, 1), R"({"more_blob":[2,7,0,1,0]})"},
        // One closing brace: the outer object stays open.
        Shape{"Error", answers::error("E", 105, "x"), R"({"error":{"name":"E","code":105,"message":"x"})"},
        Shape{"ErrorQuotesItsTexts", answers::error("ExceptionSenhaIncorreta", 5, "Remote error: \"n\u00e3o\"\n"),
              std::string("{\"error\":{\"name\":\"ExceptionSenhaIncorreta\",\"code\":5,"
                          "\"message\":\"Remote error: \\\"n\xE3o\\\"\\n\"}")}),
    [](const testing::TestParamInfo<Shape>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zuzudid::datasnap
