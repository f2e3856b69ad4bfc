// Byte-exact exchanges over loopback: the worked examples of the protocol note and the
// server's checklist, sent by a raw socket exactly as a Delphi DataSnap client sends them.
#include <gtest/gtest.h>

#include "test_server.h"

namespace zuzudid::datasnap::testing {
namespace {

// The five bytes a client may send before any JSON; open() expects kNoFilter back, compared byte
// for byte.
const std::string kHandshake = bytes({5, 5, 5, 5, 5});
const std::string kNoFilter = bytes({6, 0, 0, 0, 0});
// The adjacent raw literals join into one JSON object with nothing added between them; "segredo"
// is the password ConnectPropertiesAndArgumentsStayOutOfTheLog looks for in the log.
const std::string kConnect = R"({"method":"connect","params":[{"DriverUnit":"Data.DBXDataSnap","HostName":"localhost",)"
                             R"("Port":"19541","CommunicationProtocol":"tcp/ip","DatasnapContext":"datasnap/",)"
                             R"("Filters":"{}","DriverName":"DataSnap","DSAuthenticationPassword":"segredo"}]})";
const std::string kConnectAnswer = R"({"result":[0,"DataSnap",2]})";
// An unprepared metadata execute; on the server it takes command handle 0, which is why prepares
// after open() start at handle 1 and why a second GetDatabase reports command 1.
const std::string kGetDatabase =
    R"({"method":"execute","params":[{"fields":[-1,false,"Dbx.MetaData","GetDatabase"]}]})";

// Two messages back to back: the result with the column table, then a separate data part whose
// count -35 matches the 35 row bytes appended after it; a negative count marks a last part, as in
// LargeInValueIsFetchedByMoreBlob.
std::string getDatabaseAnswer() {
  std::string s = R"({"result":[{"rows":[0]},{"data":[1,`]},{"table":[{"fields":[0,false,1,0,true]},{"columns":[15,)"
                  R"(["QuoteChar",26,0,0,0,16,0,0],["ProcedureQuoteChar",26,0,0,0,16,0,0],)"
                  R"(["MaxCommands",6,0,0,0,0,0,0],["SupportsTransactions",4,0,0,0,0,0,0],)"
                  R"(["SupportsNestedTransactions",4,0,0,0,0,0,0],["SupportsRowSetSize",4,0,0,0,0,0,0],)"
                  R"(["ProductVersion",26,0,0,0,128,0,0],["ProductName",26,0,0,0,128,0,0],)"
                  R"(["QuotePrefix",26,0,0,0,16,0,0],["QuoteSuffix",26,0,0,0,16,0,0],)"
                  R"(["SupportsLowerCaseIdentifiers",4,0,0,0,0,0,0],["SupportsUpperCaseIdentifiers",4,0,0,0,0,0,0],)"
                  R"(["SupportsSPReturnCode",4,0,0,0,0,0,0],["SupportsParameterMetadata",4,0,0,0,0,0,0],)"
                  R"(["SupportsCatalogFunctions",4,0,0,0,0,0,0]]}]}]})";
  s += R"({"data":[-35,)";
  s +=
      bytes({0x21, 0x22, 0x21, 0x22, 0x64, 0x7F, 0xFF, 0xFF, 0xFF, 0x20, 0x20, 0x20, 0x24, 0x32, 0x30, 0x30, 0x38, 0x28,
             0x44, 0x61, 0x74, 0x61, 0x53, 0x6E, 0x61, 0x70, 0x21, 0x22, 0x21, 0x22, 0x20, 0x20, 0x20, 0x20, 0x20});
  s += "]}";
  return s;
}

// The method name is inserted between quotes as it stands, with no escaping, so callers pass only
// plain names.
std::string prepare(std::string_view method) {
  return R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod",")" + std::string(method) + "\"]}";
}

// The row goes in raw after its byte count. For a 12-byte row and handle 1 this gives 41 bytes up
// to the handle, "1", 12 bytes up to the count, "12,", the row, and "]}]}": 73 in all.
std::string execute(int handle, const std::string& row) {
  return R"({"method":"execute","params":[{"handle":[)" + std::to_string(handle) + R"(]},{"data":[)" +
         std::to_string(row.size()) + "," + row + "]}]}";
}

// The same framing as execute without the handle: 33 bytes before the count, so a 12-byte row
// gives 33 + 3 + 12 + 4 = 52 bytes.
std::string resultRow(const std::string& row) {
  return R"({"result":[{"rows":[0]},{"data":[)" + std::to_string(row.size()) + "," + row + "]}]}";
}

// Handle 1 and two string parameters, Texto then ReturnParameter; valid wherever Eco is the first
// command prepared after open().
const std::string kPrepareEcoAnswer = R"({"result":[{"handle":[1]},{"fields":[0,false]},{"parameters":[2,)"
                                      R"([26,0,1,0,0,"Texto",0,0,0],[26,0,4,0,0,"ReturnParameter",0,0,0]]}]})";
// 11.2: execute of Eco("Olá, mundo"), 73 bytes, and its 52-byte answer.
const std::string kExecuteEco = execute(1,
                                        "\x2A"
                                        "Ol\xE1, mundo"
                                        "\xC0");
// Texto comes back as null (0xC0), and the return carries the request's own field: header 0x2A,
// which is 0x20 | 10, then the ten Latin-1 bytes of the text.
const std::string kExecuteEcoAnswer = resultRow(
    "\xC0\x2A"
    "Ol\xE1, mundo");

class Protocol : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own server; the port comes back from server_->port(), and the probe and
    // log capture live as long as the fixture.
    server_ = std::make_unique<Server>(testMethods(&probe_), loopbackOptions(&log_));
    server_->start();
  }
  // Runs even after a failed expectation, so one test's server never outlives it.
  void TearDown() override { server_->stop(); }

  // Handshake, connect and GetDatabase, as every TSQLConnection opens.
  std::unique_ptr<RawSocket> open() {
    // EXPECT rather than ASSERT: a mismatch is reported, but open() still returns the socket to
    // the test.
    auto s = std::make_unique<RawSocket>(server_->port());
    s->send(kHandshake);
    EXPECT_EQ(s->receive(5), kNoFilter);
    s->send(kConnect);
    EXPECT_EQ(s->receive(kConnectAnswer.size()), kConnectAnswer);
    s->send(kGetDatabase);
    std::string expected = getDatabaseAnswer();
    EXPECT_EQ(s->receive(expected.size()), expected);
    return s;
  }

  // A request and exactly the expected answer; the next exchange shows nothing more came.
  void exchange(RawSocket& s, const std::string& request, const std::string& answer) {
    s.send(request);
    // The request is printed on failure, because several requests carry the same expected answer.
    EXPECT_EQ(s.receive(answer.size()), answer) << "request: " << request;
  }

  Probe probe_;
  LogCapture log_;
  std::unique_ptr<Server> server_;
};

TEST_F(Protocol, HandshakeConnectAndGetDatabaseAreByteExact) {
  // The 722 bytes cover both messages getDatabaseAnswer builds, so any change to the table
  // description or to the trailing data part shows up here first.
  EXPECT_EQ(getDatabaseAnswer().size(), 722u);
  auto s = open();
  // The reader_close that a client queues travels glued to the next request and is not answered.
  exchange(*s, R"({"method":"reader_close","params":[1,0]})" + prepare("TZuzuDIDMetodos.Eco"), kPrepareEcoAnswer);
}

TEST_F(Protocol, StringInStringOutAndOutParameterWithBooleanResult) {
  auto s = open();
  // Only the prepare's answer is expected; if reader_close were answered, its bytes would come
  // first and the comparison would fail.
  exchange(*s, R"({"method":"reader_close","params":[1,0]})" + prepare("TZuzuDIDMetodos.Eco"), kPrepareEcoAnswer);
  // 41 bytes up to the handle, "1", 12 bytes up to the count, "12,", the 12-byte row and "]}]}"
  // make 73.
  ASSERT_EQ(kExecuteEco.size(), 73u);
  // 33 bytes of prefix, "12,", the 12-byte row and "]}]}" make 52.
  ASSERT_EQ(kExecuteEcoAnswer.size(), 52u);
  exchange(*s, kExecuteEco, kExecuteEcoAnswer);

  // Handle 2, because Eco still holds handle 1; the return is type 4 instead of the type 26 of the
  // two string parameters.
  exchange(*s, prepare("TZuzuDIDMetodos.Assinar"),
           R"({"result":[{"handle":[2]},{"fields":[0,false]},{"parameters":[3,)"
           R"([26,0,1,0,0,"Entrada",0,0,0],[26,0,2,0,0,"Saida",0,0,0],[4,0,4,0,0,"ReturnParameter",0,0,0]]}]})");
  // Header 0x2C (0x20 | 12) and the 12 bytes of the path, then null for Saida and for the return:
  // a 15-byte row.
  std::string request = execute(2,
                                "\x2C"
                                R"(C:\pdf\a.pdf)"
                                "\xC0\xC0");
  // The 73 bytes of kExecuteEco with a 15-byte row in place of a 12-byte one.
  ASSERT_EQ(request.size(), 76u);
  // Entrada null, then Saida under header 0x34 (0x20 | 20) over the eleven bytes "Assinatura " and
  // the nine that follow, then 0x60 as the boolean result, as in BooleanAndVarParameters: 23
  // bytes.
  std::string answer = resultRow(
      "\xC0\x34"
      "Assinatura " +
      bytes({0xFF, 0x27, 0x13, 0x00, 0x20, 0x00, 0x4F, 0x00, 0x4B, 0x60}));
  // 52 - 12 + 23 = 63.
  ASSERT_EQ(answer.size(), 63u);
  exchange(*s, request, answer);
}

TEST_F(Protocol, ExceptionInMethodAnswersWithOneClosingBraceAndConnectionGoesOn) {
  auto s = open();
  // Eco takes handle 1 here, so the failing method's prepare is expected to show handle 2.
  exchange(*s, prepare("TZuzuDIDMetodos.Eco"), kPrepareEcoAnswer);
  // The class and method are written in other cases than elsewhere, yet the prepare succeeds with
  // Eco's parameter layout.
  exchange(*s, prepare("tzuzudidmetodos.FALHAR"),
           R"({"result":[{"handle":[2]},{"fields":[0,false]},{"parameters":[2,)"
           R"([26,0,1,0,0,"Texto",0,0,0],[26,0,4,0,0,"ReturnParameter",0,0,0]]}]})");
  // Only the error object's own brace closes this answer; no brace closes the outer object.
  std::string error =
      "{\"error\":{\"name\":\"Exception\",\"code\":5,\"message\":"
      "\"Remote error: Certificado n\xE3o encontrado\"}";
  ASSERT_EQ(error.size(), 91u);
  // Row 0x21 and "x" for Texto (0x20 | 1), then null for the return.
  exchange(*s, execute(2, "\x21x\xC0"), error);
  // Same connection, same commands: both still work.
  exchange(*s, kExecuteEco, kExecuteEcoAnswer);
  // Repeating the failing call shows handle 2 stayed prepared after its exception.
  exchange(*s, execute(2, "\x21x\xC0"), error);
}

TEST_F(Protocol, RemoteExceptionReportsItsClassName) {
  auto s = open();
  // No parameters: "parameters":[0], and the execute below carries no data member.
  exchange(*s, prepare("TZuzuDIDMetodos.FalharComClasse"),
           R"({"result":[{"handle":[1]},{"fields":[0,false]},{"parameters":[0]}]})");
  // The name field carries the thrown class's name instead of "Exception".
  exchange(*s, R"({"method":"execute","params":[{"handle":[1]}]})",
           R"({"error":{"name":"ExceptionSenhaIncorreta","code":5,"message":"Remote error: Senha incorreta"})");
}

TEST_F(Protocol, UnknownMethodIsCode105AndAllocatesNoHandle) {
  auto s = open();
  // Unknown methods are refused at prepare with code 105; the class part is checked too, as
  // OutraClasse.Eco fails though Eco exists.
  exchange(*s, prepare("TZuzuDIDMetodos.Xyz"),
           R"({"error":{"name":"TDBXError","code":105,"message":"Remote error: )"
           R"(TZuzuDIDMetodos.Xyz method not found in the server method list"})");
  exchange(*s, prepare("OutraClasse.Eco"),
           R"({"error":{"name":"TDBXError","code":105,"message":"Remote error: )"
           R"(OutraClasse.Eco method not found in the server method list"})");
  // Handle 1 shows neither refused prepare used a handle.
  exchange(*s, prepare("TZuzuDIDMetodos.Eco"), kPrepareEcoAnswer);
}

TEST_F(Protocol, CommandCloseAndDisconnectAreNotAnswered) {
  auto s = open();
  exchange(*s, prepare("TZuzuDIDMetodos.Eco"), kPrepareEcoAnswer);
  // Closing frees handle 1: the next prepare gets it again, and nothing came in between.
  s->send(R"({"method":"command_close","params":[1]})");
  s->send(R"({"method":"command_close","params":[77]})");  // unknown: still no answer
  // Getting handle 1 again proves command_close freed it, and exchange's exact read proves neither
  // close produced any bytes.
  exchange(*s, prepare("TZuzuDIDMetodos.Eco"), kPrepareEcoAnswer);
  // No answer is read: the server just closes its end.
  s->send(R"({"method":"disconnect","params":[0]})");
  EXPECT_TRUE(s->closedByPeer());
}

TEST_F(Protocol, OtherRequestsHaveTheirFixedAnswers) {
  auto s = open();
  // Each vendor_property in these tests answers an empty string, whatever property is named.
  exchange(*s, R"({"method":"vendor_property","params":["ProductVersion"]})", R"({"result":[""]})");
  exchange(*s, R"({"method":"next_result","params":[0]})", R"({"result":[false,0,false,-1]})");
  exchange(*s, R"({"method":"txbegin","params":[0]})", R"({"result":[1]})");
  exchange(*s, R"({"method":"txend","params":[true,1]})", R"({"result":[]})");
  // An unknown request is code 5, its name quoted with escaped quotes, and the session goes on to
  // the next line.
  exchange(*s, R"({"method":"unheard_of","params":[]})",
           R"({"error":{"name":"TDBXError","code":5,"message":"Remote error: unknown request \"unheard_of\""})");
  // GetDatabase is the only metadata command these tests see served.
  exchange(
      *s, R"({"method":"execute","params":[{"fields":[-1,false,"Dbx.MetaData","GetTables"]}]})",
      R"({"error":{"name":"TDBXError","code":5,"message":"Remote error: metadata command 'GetTables' is not supported"})");
  // The answer differs only in the first number of "fields"; replace swaps the 18 characters of
  // "[0,false,1,0,true]".
  exchange(*s, kGetDatabase, [] {
    std::string a = getDatabaseAnswer();
    a.replace(a.find("[0,false,1,0,true]"), 18, "[1,false,1,0,true]");  // command 0 is still open
    return a;
  }());
}

TEST_F(Protocol, PipelinedRequestsAreAnsweredInOrder) {
  auto s = open();
  // Six requests in one send: reader_close and command_close get nothing, so four answers are
  // expected in request order.
  exchange(*s,
           R"({"method":"reader_close","params":[1,0]})" + prepare("TZuzuDIDMetodos.Eco") +
               R"({"method":"vendor_property","params":["IsSQLBased"]})" + kExecuteEco +
               R"({"method":"command_close","params":[1]})" + R"({"method":"next_result","params":[1]})",
           kPrepareEcoAnswer + R"({"result":[""]})" + kExecuteEcoAnswer + R"({"result":[false,0,false,-1]})");
}

TEST_F(Protocol, StreamSplitIntoSingleBytes) {
  // Every byte goes in its own send, so the server must put each message, the binary row included,
  // together across many reads.
  auto s = std::make_unique<RawSocket>(server_->port());
  s->sendBytewise(kHandshake);
  EXPECT_EQ(s->receive(5), kNoFilter);
  s->sendBytewise(kConnect);
  EXPECT_EQ(s->receive(kConnectAnswer.size()), kConnectAnswer);
  s->sendBytewise(kGetDatabase);
  std::string db = getDatabaseAnswer();
  EXPECT_EQ(s->receive(db.size()), db);
  // Glued to an unanswered reader_close, as in the first test.
  s->sendBytewise(R"({"method":"reader_close","params":[1,0]})" + prepare("TZuzuDIDMetodos.Eco"));
  EXPECT_EQ(s->receive(kPrepareEcoAnswer.size()), kPrepareEcoAnswer);
  // Row bytes "*" and "," must be taken by count even when they arrive one by one.
  s->sendBytewise(kExecuteEco);
  EXPECT_EQ(s->receive(kExecuteEcoAnswer.size()), kExecuteEcoAnswer);
}

TEST_F(Protocol, ClientWithoutFilterHandshakeIsServed) {
  // Connect is the first thing sent, with no five-byte handshake; with no GetDatabase holding
  // command 0, the first prepare gets handle 0.
  RawSocket s(server_->port());
  exchange(s, kConnect, kConnectAnswer);
  exchange(s, prepare("TZuzuDIDMetodos.Eco"),
           R"({"result":[{"handle":[0]},{"fields":[0,false]},{"parameters":[2,)"
           R"([26,0,1,0,0,"Texto",0,0,0],[26,0,4,0,0,"ReturnParameter",0,0,0]]}]})");
}

TEST_F(Protocol, UnpreparedExecuteAndProcedureWithoutOutput) {
  auto s = open();
  // Naming the method in "fields" runs it without a prepare; the row is header 0x21 and "1",
  // Contar's first count for this session.
  exchange(*s,
           R"({"method":"execute","params":[{"fields":[-1,false,"DataSnap.ServerMethod","TZuzuDIDMetodos.Contar"]}]})",
           resultRow("\x21"
                     "1"));
  // The unprepared command keeps a handle the client never hears of: the next prepare gets 2.
  exchange(*s, prepare("TZuzuDIDMetodos.Registrar"),
           R"({"result":[{"handle":[2]},{"fields":[0,false]},{"parameters":[1,[26,0,1,0,0,"Texto",0,0,0]]}]})");
  // Registrar has an in-parameter and no return, so the answer has "rows" but no data member.
  exchange(*s, execute(2, "\x21x"), R"({"result":[{"rows":[0]}]})");
  // The instance is the session's: the counter goes on.
  exchange(*s,
           R"({"method":"execute","params":[{"fields":[-1,false,"DataSnap.ServerMethod","TZuzuDIDMetodos.Contar"]}]})",
           resultRow("\x21"
                     "2"));
}

TEST_F(Protocol, PrepareWithClientParametersAndExecuteWithParameters) {
  auto s = open();
  // A TSqlServerMethod's own idea of the parameters (AnsiString here) is read and ignored.
  exchange(*s,
           R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod","TZuzuDIDMetodos.Eco",)"
           R"({"parameters":[2,[1,0,1,0,0,"Texto",0,0,0],[1,0,4,0,0,"ReturnParameter",0,0,0]]}]})",
           kPrepareEcoAnswer);
  // A "parameters" member sits between handle and data; the row is kExecuteEco's 12 bytes, and the
  // answer is still the Latin-1 string return.
  exchange(*s,
           R"({"method":"execute","params":[{"handle":[1]},)"
           R"({"parameters":[2,[1,0,1,0,0,"Texto",0,0,0],[1,0,4,0,0,"ReturnParameter",0,0,0]]},)"
           R"({"data":[12,)"
           "\x2AOl\xE1, mundo\xC0"
           "]}]}",
           kExecuteEcoAnswer);
}

TEST_F(Protocol, BooleanAndVarParameters) {
  auto s = open();
  // Valor is boolean (type 4), Texto is marked 3 where in-parameters carry 1, and the return is
  // boolean.
  exchange(*s, prepare("TZuzuDIDMetodos.Negar"),
           R"({"result":[{"handle":[1]},{"fields":[0,false]},{"parameters":[3,)"
           R"([4,0,1,0,0,"Valor",0,0,0],[26,0,3,0,0,"Texto",0,0,0],[4,0,4,0,0,"ReturnParameter",0,0,0]]}]})");
  // Valor = false, Texto = "oi": answer Valor null, Texto "oi!", result true.
  exchange(*s, execute(1, "\x20\x22oi\xC0"), resultRow("\xC0\x23oi!\x60"));
  // Valor true (0x60) gives the result false (0x20); together with the call before, the result is
  // Valor negated, and Texto gains "!" each time.
  exchange(*s, execute(1, "\x60\x22oi\xC0"), resultRow("\xC0\x23oi!\x20"));
}

// Gerar returns a string; GerarEmPartes the same text made piece by piece: the bytes are the same.
class LargeOut : public Protocol, public ::testing::WithParamInterface<const char*> {};

TEST_P(LargeOut, ValueTravelsByMoreBlob) {
  auto s = open();
  exchange(*s, prepare(std::string("TZuzuDIDMetodos.") + GetParam()),
           R"({"result":[{"handle":[1]},{"fields":[0,false]},{"parameters":[2,)"
           R"([26,0,1,0,0,"Tamanho",0,0,0],[26,0,4,0,0,"ReturnParameter",0,0,0]]}]})");
  // The generator matches the one in ShortValuesGoInlineWithTheirHeader; the comparison at the end
  // requires both server methods to produce exactly this text.
  const std::size_t n = 100000;
  std::string expected(n, 'x');
  for (std::size_t i = 0; i < n; ++i) expected[i] = static_cast<char>('a' + (i * 7 + i / 31) % 26);

  // Sent, not exchanged, because the answer arrives as a head and more_blob parts. The row is 0x26
  // (0x20 | 6), "100000" and a null return.
  s->send(execute(1,
                  "\x26"
                  "100000"
                  "\xC0"));
  // In-parameter null, then the first 30 716 bytes (the row buffer less the fields before).
  std::string head = R"({"result":[{"rows":[0]},{"data":[30720,)" + bytes({0xC0, 0x50, 0x77, 0xFC});
  // 1 null byte + 3 header bytes + 30716 value bytes = 30720, the data count.
  ASSERT_EQ(s->receive(head.size()), head);
  std::string value = s->receive(30716);
  ASSERT_EQ(s->receive(4), "]}]}");
  int requests = 0;
  for (;;) {
    s->send(R"({"method":"more_blob","params":[1,1,0,1,true,0]})");
    ++requests;
    // 20 bytes is exactly {"result":[{"data":[.
    std::string prefix = s->receive(20);
    ASSERT_EQ(prefix, R"({"result":[{"data":[)");
    std::string count;
    // The count is read one character at a time up to the comma, because its width varies and it
    // may carry a minus sign.
    for (char c; (c = s->receive(1)[0]) != ',';) count += c;
    long long k = std::stoll(count);
    // The part length is |k|; the sign only marks the last part.
    value += s->receive(static_cast<std::size_t>(k < 0 ? -k : k));
    ASSERT_EQ(s->receive(4), "]}]}");
    // A negative count ends the value, and so does zero.
    if (k <= 0) break;
  }
  EXPECT_EQ(requests, 3);  // 69 284 bytes left: 32 747 + 32 747 + 3 790
  EXPECT_EQ(value, expected);
  // A second read of the value (new blob handle) starts again at its beginning.
  s->send(R"({"method":"more_blob","params":[1,2,0,1,true,0]})");
  // The 20-byte prefix plus "32747," is 26 bytes.
  std::string again = s->receive(20 + 6);
  EXPECT_EQ(again, R"({"result":[{"data":[32747,)");
  EXPECT_EQ(s->receive(32747), expected.substr(30716, 32747));
  EXPECT_EQ(s->receive(4), "]}]}");
  // A value nobody split: error, and the connection goes on.
  exchange(
      *s, R"({"method":"more_blob","params":[1,3,0,0,true,0]})",
      R"({"error":{"name":"TDBXError","code":5,"message":"Remote error: no value to continue for command 1, ordinal 0"})");
  // Any answer at all here shows the session survived the error.
  exchange(*s, R"({"method":"vendor_property","params":["x"]})", R"({"result":[""]})");
}

TEST_P(LargeOut, ShortValuesGoInlineWithTheirHeader) {
  auto s = open();
  exchange(*s, prepare(std::string("TZuzuDIDMetodos.") + GetParam()),
           R"({"result":[{"handle":[1]},{"fields":[0,false]},{"parameters":[2,)"
           R"([26,0,1,0,0,"Tamanho",0,0,0],[26,0,4,0,0,"ReturnParameter",0,0,0]]}]})");
  // 31 and 32 straddle the tiny-header limit; 30716 is the largest value sent whole: 1 null + 3
  // header + 30716 = 30720 bytes, the same row size as the split head in ValueTravelsByMoreBlob.
  for (std::size_t n : {0, 1, 31, 32, 1000, 30716}) {
    std::string value(n, 'x');
    for (std::size_t i = 0; i < n; ++i) value[i] = static_cast<char>('a' + (i * 7 + i / 31) % 26);
    const std::string digits = std::to_string(n);
    // Up to 31 bytes: the tiny header; then 0x10 and the 16-bit length.
    const std::string field = n <= 31 ? bytes({0x20 | static_cast<int>(n)}) + value
                                      : bytes({0x10, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)}) + value;
    // For n = 1000 the request row is 0x24, "1000", 0xC0, and the answer field is 0x10, 0x03,
    // 0xE8, then 1000 bytes.
    exchange(*s, execute(1, bytes({0x20 | static_cast<int>(digits.size())}) + digits + "\xC0"),
             resultRow("\xC0" + field));
  }
}

// Every LargeOut test runs once for each method name.
INSTANTIATE_TEST_SUITE_P(HeldAndStreamed, LargeOut, ::testing::Values("Gerar", "GerarEmPartes"));

TEST_F(Protocol, LargeInValueIsFetchedByMoreBlob) {
  auto s = open();
  // Tamanho is marked 2, as the out parameter Saida is in the Assinar prepare.
  exchange(*s, prepare("TZuzuDIDMetodos.Inverter"),
           R"({"result":[{"handle":[1]},{"fields":[0,false]},{"parameters":[3,)"
           R"([26,0,1,0,0,"Texto",0,0,0],[26,0,2,0,0,"Tamanho",0,0,0],[26,0,4,0,0,"ReturnParameter",0,0,0]]}]})");
  const std::size_t n = 70000;
  std::string text(n, 'q');
  // The 16-character cycle holds quotes, braces, brackets, a comma, a colon and a backslash, so
  // the raw bytes look like JSON and can be read only by count.
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>("\"{}[],:\\ 0123abc"[i % 16]);
  // Texto's first 30717 bytes inline behind a three-byte header, then nulls for Tamanho and the
  // return.
  std::string row = bytes({0x50, 0x77, 0xFD}) + text.substr(0, 30717) + "\xC0\xC0";
  s->send(execute(1, row));
  // Before answering, the server asks for the rest of field 0 one part at a time; the client
  // answers each request with one part (count padded to 9 characters, negative = last).
  std::string rest = text.substr(30717);
  // The server numbers its requests: blob 1, then blob 2.
  std::string ask = R"({"more_blob":[1,1,0,0,0]})";
  ASSERT_EQ(s->receive(ask.size()), ask);
  // The count "32747" is padded with four blanks to nine characters.
  s->send(R"({"data":[32747    ,)" + rest.substr(0, 32747) + "]}");
  ask = R"({"more_blob":[1,2,0,0,0]})";
  ASSERT_EQ(s->receive(ask.size()), ask);
  // -6536: the remaining 6536 bytes, marked as the last part.
  std::string last = R"({"data":[-6536    ,)" + rest.substr(32747) + "]}";
  // The first 40 bytes go one at a time: the 19 bytes up to the comma and 21 data bytes, so both
  // the count and the data arrive split.
  s->sendBytewise(last.substr(0, 40));
  s->send(last.substr(40));
  // Answer: Texto null, Tamanho "70000", result = the text reversed, split after 30 720 - 1 - 7 - 3.
  std::string head =
      R"({"result":[{"rows":[0]},{"data":[30720,)" + bytes({0xC0, 0x25}) + "70000" + bytes({0x50, 0x77, 0xF6});
  // Tamanho comes back as a five-byte tiny field, 0x25 then "70000", ahead of the split return.
  ASSERT_EQ(s->receive(head.size()), head);
  std::string reversed(text.rbegin(), text.rend());
  // Only the inline part of the reversed return is read; the test sends no more_blob for the rest.
  EXPECT_EQ(s->receive(30710), reversed.substr(0, 30710));
  EXPECT_EQ(s->receive(4), "]}]}");
}

TEST_F(Protocol, MalformedRequestGetsAnErrorAndTheConnectionEnds) {
  auto s = open();
  // The comma between the last two strings of params is left out.
  s->send(R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod" "x"]})");
  std::string answer = s->receive(200);
  // rfind(prefix, 0) == 0 tests only that the answer starts with the prefix; the text after
  // "Malformed request: " is not pinned.
  EXPECT_EQ(answer.rfind(R"({"error":{"name":"TDBXError","code":5,"message":"Remote error: Malformed request: )", 0),
            0u)
      << answer;
  EXPECT_TRUE(s->closedByPeer());
  // The server goes on serving others.
  auto other = open();
  exchange(*other, prepare("TZuzuDIDMetodos.Eco"), kPrepareEcoAnswer);
}

TEST_F(Protocol, ConnectPropertiesAndArgumentsStayOutOfTheLog) {
  auto s = open();
  exchange(*s, prepare("TZuzuDIDMetodos.Falhar"),
           R"({"result":[{"handle":[1]},{"fields":[0,false]},{"parameters":[2,)"
           R"([26,0,1,0,0,"Texto",0,0,0],[26,0,4,0,0,"ReturnParameter",0,0,0]]}]})");
  // The argument under header 0x2B (0x20 | 11), then a null return.
  s->send(execute(1, "\x2BPIN-123456\xC0"));
  // 91 bytes, the length of the error answer in
  // ExceptionInMethodAnswersWithOneClosingBraceAndConnectionGoesOn.
  s->receive(91);
  s->send(R"({"method":"disconnect","params":[0]})");
  EXPECT_TRUE(s->closedByPeer());
  // The server is stopped before the capture is read, so every line the session writes is in the
  // snapshot.
  server_->stop();
  auto lines = log_.snapshot();
  ASSERT_FALSE(lines.empty());
  bool sawFailure = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("segredo"), std::string::npos) << line;
    EXPECT_EQ(line.find("PIN-123456"), std::string::npos) << line;
    EXPECT_EQ(line.find("encontrado"), std::string::npos) << line;
    // The method name and exception class must reach the log; the password, the argument and the
    // exception message must not.
    if (line.find("TZuzuDIDMetodos.Falhar raised Exception") != std::string::npos) sawFailure = true;
  }
  EXPECT_TRUE(sawFailure);
}

}  // namespace
}  // namespace zuzudid::datasnap::testing
