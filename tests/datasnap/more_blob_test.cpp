// Values that arrive split, against a peer that behaves as the Delphi client does: for every
// {"more_blob":[...]} of the server exactly one {"data":[N,...]} part, then back to reading
// the answer. The exchanges are written byte for byte from the protocol's description (request,
// one part, request, one part, ..., last part, result); a server that waits for a part it did
// not ask for makes the peer time out, and the test fails instead of hanging.
#include <gtest/gtest.h>

#include <thread>

#include "delphi_peer.h"
#include "test_server.h"

namespace zuzudid::datasnap::testing {
namespace {

using testpeer::Arg;
using testpeer::DelphiPeer;
using testpeer::Outcome;

constexpr std::size_t kPart = 32747;

// An ASCII text of n bytes that holds every byte a row must carry by count: quotes, braces,
// commas, blanks and control characters.
std::string sample(std::size_t n, unsigned seed) {
  static const char alphabet[] = "\"{}[],:\\ 0123456789ABCDEFabcdef+/=\r\n\t\x01";
  std::string s(n, ' ');
  std::uint32_t x = 2463534242u + seed;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = alphabet[x % (sizeof alphabet - 1)];
  }
  return s;
}

std::string bigHeader(std::size_t n, bool continues) {
  return bytes({continues ? 0x50 : 0x10, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)});
}

std::string stringField(const std::string& s) {
  if (s.size() <= 31) return static_cast<char>(0x20 | s.size()) + s;
  return bigHeader(s.size(), false) + s;
}

std::string executeRequest(long long handle, const std::string& row) {
  return R"({"method":"execute","params":[{"handle":[)" + std::to_string(handle) + R"(]},{"data":[)" +
         std::to_string(row.size()) + "," + row + "]}]}";
}

std::string answerWithRow(const std::string& row) {
  return R"({"result":[{"rows":[0]},{"data":[)" + std::to_string(row.size()) + "," + row + "]}]}";
}

// One request of the server and the one part the client sends for it.
struct Step {
  std::string request;
  std::string part;
};

// The steps of one value's rest, as the protocol note's worked example shows them: a request
// before each part, 32 747-byte parts with the count padded to 9 characters, the last one
// negative, or the empty {"data":[0,]} after a full last part.
void appendSteps(std::vector<Step>& steps, long long command, long long& blob, std::size_t ordinal,
                 const std::string& rest) {
  std::size_t offset = 0;
  for (;;) {
    const std::string request = R"({"more_blob":[)" + std::to_string(command) + "," + std::to_string(blob++) + ",0," +
                                std::to_string(ordinal) + ",0]}";
    const std::size_t n = std::min(kPart, rest.size() - offset);
    std::string part;
    if (n == 0) {
      part = R"({"data":[0,]})";
    } else {
      std::string count = std::to_string(n < kPart ? -static_cast<long long>(n) : static_cast<long long>(n));
      count.resize(9, ' ');
      part = R"({"data":[)" + count + "," + rest.substr(offset, n) + "]}";
    }
    steps.push_back({request, part});
    offset += n;
    if (n < kPart) return;
  }
}

class MoreBlob : public ::testing::Test {
 protected:
  void SetUp() override { start(loopbackOptions(&log_)); }
  void TearDown() override {
    if (server_) server_->stop();
  }
  void start(ServerOptions options) {
    if (server_) server_->stop();
    server_ = std::make_unique<Server>(testMethods(&probe_), std::move(options));
    server_->start();
  }
  std::unique_ptr<DelphiPeer> openPeer() {
    auto p = std::make_unique<DelphiPeer>(server_->port());
    p->open();
    return p;
  }
  // Sends execute, then plays the steps (each request checked byte for byte before its part
  // goes out), then checks the answer byte for byte.
  void play(DelphiPeer& peer, const std::string& execute, const std::vector<Step>& steps, const std::string& answer) {
    peer.send(execute);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      ASSERT_EQ(peer.receive(steps[i].request.size()), steps[i].request) << "request " << i + 1;
      peer.send(steps[i].part);
    }
    ASSERT_EQ(peer.receive(answer.size()), answer);
  }
  bool logged(const std::string& text) {
    for (const std::string& line : log_.snapshot())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Log lines arrive from the connection's thread: wait for one, up to a minute.
  bool waitForLog(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (logged(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Probe probe_;
  LogCapture log_;
  std::unique_ptr<Server> server_;
};

// Resumir(prNomeTela, prArquivo, prDadosCertificados) with prArquivo split after `inlined`
// bytes: the byte-exact exchange for rests of one, two and many parts, and of whole parts
// followed by the empty last one.
TEST_F(MoreBlob, EveryPartHasItsOwnRequest) {
  struct Case {
    const char* what;
    std::size_t rest;
    std::size_t requests;
  } cases[] = {
      {"one part", 100, 1},
      {"two parts", kPart + 5000, 2},
      {"many parts", 9 * kPart + 777, 10},
      {"whole parts, then an empty last one", 2 * kPart, 3},
      {"one whole part, then an empty last one", kPart, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = openPeer();
    testpeer::Prepared p = peer->prepare("TZuzuDIDMetodos.Resumir");
    ASSERT_EQ(p.handle, 1);  // GetDatabase had 0
    const std::size_t inlined = 30717;
    const std::string arquivo = sample(inlined + c.rest, 1);
    const std::string row = stringField("Contrato") + bigHeader(inlined, true) + arquivo.substr(0, inlined) +
                            stringField("linha") + bytes({0xC0});
    std::vector<Step> steps;
    long long blob = 1;
    appendSteps(steps, 1, blob, 1, arquivo.substr(inlined));
    ASSERT_EQ(steps.size(), c.requests);
    play(*peer, executeRequest(1, row), steps,
         answerWithRow(bytes({0xC0, 0xC0, 0xC0}) +
                       stringField("Contrato|" + summary(arquivo) + "|" + summary("linha"))));
  }
}

// The field after a split one gets about 1 KiB inline from a Delphi client's row buffer, so
// even a few KiB of certificate lines arrive split; the server fetches one field after the other.
TEST_F(MoreBlob, SplitCertificateLinesAfterASplitEnvelope) {
  auto peer = openPeer();
  ASSERT_EQ(peer->prepare("TZuzuDIDMetodos.Resumir").handle, 1);
  const std::string arquivo = sample(100000, 2), linhas = sample(5000, 3);
  const std::string row = stringField("Contrato") + bigHeader(30717, true) + arquivo.substr(0, 30717) +
                          bigHeader(1024, true) + linhas.substr(0, 1024) + bytes({0xC0});
  std::vector<Step> steps;
  long long blob = 1;
  appendSteps(steps, 1, blob, 1, arquivo.substr(30717));
  appendSteps(steps, 1, blob, 2, linhas.substr(1024));
  ASSERT_EQ(steps.size(), 3u + 1u);
  play(*peer, executeRequest(1, row), steps,
       answerWithRow(bytes({0xC0, 0xC0, 0xC0}) + stringField("Contrato|" + summary(arquivo) + "|" + summary(linhas))));
}

// A second signing call through the same command sends a larger inline part (the client's
// row buffer has grown); blob handles go on counting.
TEST_F(MoreBlob, TwoSigningCallsOnOneCommandWithDifferentInlineParts) {
  auto peer = openPeer();
  ASSERT_EQ(peer->prepare("TZuzuDIDMetodos.Resumir").handle, 1);
  long long blob = 1;
  for (std::size_t inlined : {30717u, 31746u}) {
    SCOPED_TRACE(inlined);
    const std::string arquivo = sample(150000 + inlined, static_cast<unsigned>(inlined)), linhas = sample(3000, 4);
    const std::string row = stringField("Contrato") + bigHeader(inlined, true) + arquivo.substr(0, inlined) +
                            bigHeader(1024, true) + linhas.substr(0, 1024) + bytes({0xC0});
    std::vector<Step> steps;
    appendSteps(steps, 1, blob, 1, arquivo.substr(inlined));
    appendSteps(steps, 1, blob, 2, linhas.substr(1024));
    play(
        *peer, executeRequest(1, row), steps,
        answerWithRow(bytes({0xC0, 0xC0, 0xC0}) + stringField("Contrato|" + summary(arquivo) + "|" + summary(linhas))));
  }
}

// A blob header (0x08) carries only the length: every byte comes by request.
TEST_F(MoreBlob, BlobHeaderFieldIsFetchedPartByPart) {
  auto peer = openPeer();
  ASSERT_EQ(peer->prepare("TZuzuDIDMetodos.Resumir").handle, 1);
  const std::string arquivo = sample(70000, 5);
  const std::string row =
      stringField("Contrato") + bytes({0x08, 0x00, 0x01, 0x11, 0x70}) + stringField("x") + bytes({0xC0});
  std::vector<Step> steps;
  long long blob = 1;
  appendSteps(steps, 1, blob, 1, arquivo);
  ASSERT_EQ(steps.size(), 3u);
  play(*peer, executeRequest(1, row), steps,
       answerWithRow(bytes({0xC0, 0xC0, 0xC0}) + stringField("Contrato|" + summary(arquivo) + "|" + summary("x"))));
}

// Any parameter of any method, split at any offset, also in/out ones, also when every field
// of the row is split; the peer checks that nothing is asked for twice or out of turn.
TEST_F(MoreBlob, AnyParameterOfAnyMethodSplitAtAnyOffset) {
  auto peer = openPeer();
  testpeer::Prepared juntar = peer->prepare("TZuzuDIDMetodos.Juntar");
  const std::string a = sample(40000, 6), b = sample(3000, 7), c = sample(kPart + 1, 8);
  for (std::size_t inlined : {1u, 1024u, 30717u, 31746u}) {
    SCOPED_TRACE(inlined);
    Outcome o =
        peer->execute(juntar.handle, {Arg::split(a, inlined), Arg::split(b, std::min<std::size_t>(inlined, 1024)),
                                      Arg::split(c, std::min<std::size_t>(inlined, 1024)), Arg::null()});
    ASSERT_FALSE(o.failed) << o.errorMessage;
    ASSERT_EQ(o.fields.size(), 4u);
    EXPECT_EQ(o.fields[3].bytes, a + "|" + b + "|" + c);
    // Requests go field after field, and each field's parts come in order until its last.
    std::size_t expected = (a.size() - inlined) / kPart + 1 +
                           (b.size() - std::min<std::size_t>(inlined, 1024)) / kPart + 1 +
                           (c.size() - std::min<std::size_t>(inlined, 1024)) / kPart + 1;
    EXPECT_EQ(o.requests.size(), expected);
    for (std::size_t i = 1; i < o.requests.size(); ++i) {
      EXPECT_LE(o.requests[i - 1].ordinal, o.requests[i].ordinal);
      EXPECT_EQ(o.requests[i].blob, o.requests[i - 1].blob + 1);
    }
  }
  testpeer::Prepared negar = peer->prepare("TZuzuDIDMetodos.Negar");
  const std::string texto = sample(70000, 9);
  // Valor false (the empty tiny field), Texto (var) split, the return slot null.
  Outcome o = peer->execute(negar.handle, {Arg::whole(""), Arg::split(texto, 20000), Arg::null()});
  ASSERT_FALSE(o.failed) << o.errorMessage;
  ASSERT_EQ(o.fields.size(), 3u);
  EXPECT_EQ(o.fields[1].bytes, texto + "!");
  EXPECT_TRUE(o.fields[2].positive);  // !false
}

// A value past the bound: no more parts are asked for, the error is the call's answer, and the
// connection stays in step.
TEST_F(MoreBlob, ValuePastTheBoundStopsTheRequestsAndAnswersWithTheError) {
  ServerOptions options = loopbackOptions(&log_);
  options.maxValueBytes = 100000;
  start(std::move(options));
  auto peer = openPeer();
  testpeer::Prepared p = peer->prepare("TZuzuDIDMetodos.Resumir");
  Outcome o = peer->execute(
      p.handle, {Arg::whole("Contrato"), Arg::split(sample(5000000, 10), 30717), Arg::whole("x"), Arg::null()});
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.errorMessage,
            "Remote error: The value of parameter prArquivo is larger than the largest accepted size (100000 bytes)");
  EXPECT_EQ(o.requests.size(), 3u);  // 30 717 + 3 parts pass 100 000
  Outcome again = peer->execute(
      p.handle, {Arg::whole("Contrato"), Arg::split(sample(90000, 11), 30717), Arg::whole("x"), Arg::null()});
  ASSERT_FALSE(again.failed) << again.errorMessage;
  EXPECT_EQ(again.fields[3].bytes, "Contrato|" + summary(sample(90000, 11)) + "|" + summary("x"));
}

// ------------------------------------------------------------------------------- timeouts

ServerOptions shortTimeout(LogCapture* log) {
  ServerOptions o = loopbackOptions(log);
  o.readTimeout = std::chrono::milliseconds(300);
  o.readyThreads = 1;
  o.maxBusyCalls = 1;
  return o;
}

TEST_F(MoreBlob, HalfSentRequestIsDroppedAndItsThreadServesTheNextClient) {
  start(shortTimeout(&log_));
  auto first = openPeer();
  first->send(R"({"method":"prepare","params":[-1,false,"DataSnap.Serv)");
  // The only thread is taken: this peer waits in the listen queue until the first is dropped.
  DelphiPeer second(server_->port(), std::chrono::seconds(30));
  EXPECT_TRUE(first->closedByServer());
  second.open();
  EXPECT_EQ(second.prepare("TZuzuDIDMetodos.Eco").handle, 1);
  EXPECT_TRUE(waitForLog("the peer sent nothing for 300 ms in the middle of an exchange; connection dropped"));
}

TEST_F(MoreBlob, UnansweredOrHalfSentPartIsDropped) {
  start(shortTimeout(&log_));
  for (bool halfPart : {false, true}) {
    SCOPED_TRACE(halfPart ? "half a part" : "no part");
    auto peer = openPeer();
    testpeer::Prepared p = peer->prepare("TZuzuDIDMetodos.Resumir");
    const std::string arquivo = sample(50000, 12);
    peer->send(executeRequest(p.handle, stringField("Contrato") + bigHeader(30717, true) + arquivo.substr(0, 30717) +
                                            stringField("x") + bytes({0xC0})));
    const std::string request = R"({"more_blob":[1,1,0,1,0]})";
    ASSERT_EQ(peer->receive(request.size()), request);
    if (halfPart) peer->send(R"({"data":[-19283   ,)" + arquivo.substr(30717, 1000));
    EXPECT_TRUE(peer->closedByServer());
  }
  EXPECT_TRUE(waitForLog("part 1 of parameter prArquivo, asked for by more_blob: the peer sent nothing for 300 ms"));
  // The server's only thread was freed each time: the next client is served.
  EXPECT_EQ(openPeer()->prepare("TZuzuDIDMetodos.Eco").handle, 1);
}

TEST_F(MoreBlob, PeerThatTakesNoAnswerIsDropped) {
  start(shortTimeout(&log_));
  auto peer = std::make_unique<DelphiPeer>(server_->port(), std::chrono::seconds(10), 8192);
  peer->open();
  testpeer::Prepared p = peer->prepare("TZuzuDIDMetodos.Gerar");
  Outcome o = peer->execute(p.handle, {Arg::whole("1000000"), Arg::null()});
  ASSERT_FALSE(o.failed);
  // Hundreds of requests for parts of the answer, none of the parts read: the server's writes
  // stall once the socket buffers are full.
  std::string requests;
  for (int i = 0; i < 800; ++i) requests += R"({"method":"more_blob","params":[1,7,0,1,true,0]})";
  peer->send(requests);
  EXPECT_TRUE(waitForLog("the peer took none of the answer for 300 ms; connection dropped"));
}

TEST_F(MoreBlob, IdleConnectionIsNeverClosedBetweenCalls) {
  start(shortTimeout(&log_));
  auto peer = openPeer();
  testpeer::Prepared p = peer->prepare("TZuzuDIDMetodos.Gerar");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // more than three timeouts, idle
  Outcome o = peer->execute(p.handle, {Arg::whole("100000"), Arg::null()});
  ASSERT_FALSE(o.failed);
  EXPECT_EQ(o.fields[1].bytes.size(), 100000u);
  // An answer with a part the client has yet to fetch: the client may take its time.
  peer->send(executeRequest(p.handle, stringField("100000") + bytes({0xC0})));
  const std::string head = R"({"result":[{"rows":[0]},{"data":[30720,)";
  ASSERT_EQ(peer->receive(head.size()), head);
  peer->receive(30720 + 4);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::size_t fetches = 0;
  EXPECT_EQ(peer->fetchAnswerRest(p.handle, 1, &fetches).size(), 100000u - 30716u);
  EXPECT_FALSE(logged("connection dropped"));
}

// --------------------------------------------------------------------------- command slots

// Every kind of command ends: a connection that lives for days never runs out of slots, here
// with a table of 8.
TEST_F(MoreBlob, TenThousandCallsOnOneConnection) {
  ServerOptions options = loopbackOptions(&log_);
  options.maxCommands = 8;
  start(std::move(options));
  auto peer = openPeer();
  testpeer::Prepared kept = peer->prepare("TZuzuDIDMetodos.Eco");
  for (int i = 0; i < 10000; ++i) {
    SCOPED_TRACE(i);
    switch (i % 4) {
      case 0:
        peer->getDatabase();
        break;
      case 1: {
        Outcome o = peer->executeUnprepared("TZuzuDIDMetodos.Contar");
        ASSERT_FALSE(o.failed) << o.errorMessage;
        break;
      }
      case 2: {
        testpeer::Prepared p = peer->prepare("TZuzuDIDMetodos.Eco");
        Outcome o = peer->execute(p.handle, {Arg::whole("oi"), Arg::null()});
        ASSERT_EQ(o.fields.at(1).bytes, "oi");
        peer->commandClose(p.handle);
        break;
      }
      default: {
        Outcome o = peer->execute(kept.handle, {Arg::whole(std::to_string(i)), Arg::null()});
        ASSERT_EQ(o.fields.at(1).bytes, std::to_string(i));
      }
    }
  }
}

// The same numbers as a Delphi server gives on a fresh connection, ended commands included.
TEST_F(MoreBlob, EndedCommandsKeepTheirNumbersUntilTheTableIsFull) {
  ServerOptions options = loopbackOptions(&log_);
  options.maxCommands = 3;
  start(std::move(options));
  auto peer = openPeer();  // GetDatabase: 0
  EXPECT_EQ(peer->prepare("TZuzuDIDMetodos.Eco").handle, 1);
  EXPECT_EQ(peer->prepare("TZuzuDIDMetodos.Eco").handle, 2);
  EXPECT_EQ(peer->prepare("TZuzuDIDMetodos.Eco").handle, 0);  // the table is full: 0 has ended
  peer->send(R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod","TZuzuDIDMetodos.Eco"]})");
  testpeer::Node refused = peer->readObject();
  ASSERT_EQ(refused.key(), "error");
  EXPECT_EQ(refused.only().get("message")->text, "Remote error: too many open commands on this connection (3)");
  peer->commandClose(2);
  EXPECT_EQ(peer->prepare("TZuzuDIDMetodos.Eco").handle, 2);
}

}  // namespace
}  // namespace zuzudid::datasnap::testing
