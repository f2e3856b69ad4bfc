// The server through the strict client library: large values both ways, peers, bounds,
// concurrency and a graceful stop.
#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include "datasnap/client/client.h"
#include "datasnap/row.h"
#include "settings/settings.h"
#include "test_server.h"

namespace zuzudid::datasnap::testing {
namespace {

using client::Connection;
using client::ConnectOptions;
using client::RemoteError;

// The server starts only when a test calls startServer, so a test can set its own options first.
class ServerTest : public ::testing::Test {
 protected:
  void startServer(ServerOptions options) {
    server_ = std::make_unique<Server>(testMethods(&probe_), std::move(options));
    server_->start();
  }
  // Loopback options with the log going to log_.
  void startServer() { startServer(loopbackOptions(&log_)); }
  void TearDown() override {
    // Some tests never start a server, or reset it when start fails.
    if (server_) server_->stop();
  }
  ConnectOptions clientOptions() const {
    ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = server_->port();
    return o;
  }

  Probe probe_;
  LogCapture log_;
  std::unique_ptr<Server> server_;
};

// A base64-like text of n characters.
std::string envelopeText(std::size_t n) {
  // Deterministic: each index picks one of the 64 characters through (i * 2654435761 >> 7) % 64 in
  // size_t arithmetic. All characters are ASCII, so n characters are n bytes.
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  for (std::size_t i = 0; i < n; ++i) s[i] = alphabet[(i * 2654435761u >> 7) % 64];
  return s;
}

TEST_F(ServerTest, FiveMegabyteSigningCallThroughMoreBlobBothWays) {
  startServer();
  Connection c(clientOptions());
  // The client reads GetDatabase on connecting; these are values from its answer.
  EXPECT_EQ(c.databaseInfo().at("ProductName"), "DataSnap");
  EXPECT_EQ(c.databaseInfo().at("MaxCommands"), "2147483647");
  const std::string doc = envelopeText(5 * 1024 * 1024);
  const std::string lines = "1;100;100;300;150;1;A1;Fulano de Tal;\r\n1;100;200;300;250;1;A1;Beltrano;";
  client::Result r = c.call("TZuzuDIDMetodos.AssinarPDF", {std::string("Contrato"), doc, lines});
  // The document's rest came in 32 747-byte parts, each asked for by its own more_blob request
  // of the server; the lines, left with 1 024 bytes inline, fitted.
  EXPECT_EQ(c.lastChunksSent(), (doc.size() - 30717) / 32747 + 1);
  // 5242880 - 30717 = 5212163, which is 159 whole parts of 32747 plus 5390 bytes, so 160 parts and
  // one server request for each.
  EXPECT_EQ(c.lastServerBlobRequests(), c.lastChunksSent());
  std::string back = r.string(client::kReturn);
  EXPECT_EQ(r.blobRequests(), 1u);
  // The return is the document reversed.
  EXPECT_EQ(back, std::string(doc.rbegin(), doc.rend()));
  // Same command again: the client's row buffer has grown, so more goes inline; the server
  // takes whatever each field header says.
  client::Result again = c.call("TZuzuDIDMetodos.AssinarPDF", {std::string("Contrato"), back, lines});
  // Reversing the reversed text gives the document back.
  EXPECT_EQ(again.string(client::kReturn), doc);
  // A result read twice gives the same value; one that is going away hands its bytes over.
  EXPECT_EQ(again.string(client::kReturn), doc);
  // The rvalue overload hands over the result's bytes; the copies above leave them in place.
  EXPECT_EQ(std::move(again).string(client::kReturn), doc);
  // And an out parameter beside a large value.
  client::Result inv = c.call("TZuzuDIDMetodos.Inverter", {doc});
  // Tamanho is the decimal byte count of the text.
  EXPECT_EQ(inv.string("Tamanho"), std::to_string(doc.size()));
}

// A value read piece by piece as its parts are sent, and an answer handed over part by part as
// it arrives: the same parts on the wire and the same bytes as values held whole.
TEST_F(ServerTest, StreamedValuesGoAndComeInPartsWithoutBeingHeldWhole) {
  startServer();
  Connection c(clientOptions());
  const std::string doc = envelopeText(3 * 1024 * 1024);
  const std::string lines = "1;100;100;300;150;1;A1;Fulano de Tal;";
  // The client reads the value through read(offset, count, out), which appends; reads is mutable
  // because read is const, and text refers to doc, which outlives the call.
  struct CountingText final : StreamedText {
    explicit CountingText(const std::string& t) : text(t) {}
    std::uint64_t size() const override { return text.size(); }
    void read(std::uint64_t offset, std::size_t count, std::string& out) const override {
      ++reads;
      out.append(text, static_cast<std::size_t>(offset), count);
    }
    const std::string& text;
    mutable std::size_t reads = 0;
  };
  const auto streamed = std::make_shared<CountingText>(doc);
  client::Result r = c.call("TZuzuDIDMetodos.AssinarPDF", {std::string("Contrato"), streamed, lines});
  EXPECT_EQ(c.lastChunksSent(), (doc.size() - 30717) / 32747 + 1);
  EXPECT_EQ(c.lastServerBlobRequests(), c.lastChunksSent());
  EXPECT_EQ(streamed->reads, c.lastChunksSent() + 1);  // the inline part, then one read per part
  std::string back;
  std::size_t parts = 0;
  // The sink gets the return in parts as they arrive, and the result keeps no copy of it.
  r.stream(client::kReturn, [&](std::string_view part) {
    back.append(part);
    ++parts;
  });
  EXPECT_EQ(back, std::string(doc.rbegin(), doc.rend()));
  // More than two parts shows the return was not passed on as one block.
  EXPECT_GT(parts, 2u);
  EXPECT_THROW(r.string(client::kReturn), std::logic_error);  // its bytes went to the sink

  // A value beyond ASCII is not its own row form: streaming it is refused.
  client::Result text = c.call("TZuzuDIDMetodos.Eco", {std::string("ol\u00e1")});
  // The return "olá" is not ASCII.
  EXPECT_THROW(text.stream(client::kReturn, [](std::string_view) {}), ProtocolError);
}

TEST_F(ServerTest, TextBeyondLatin1SplitAcrossChunks) {
  startServer();
  Connection c(clientOptions());
  std::string text;
  // The characters ✓, á and z take three, two and one UTF-8 bytes, in turn.
  for (int i = 0; i < 40000; ++i) text += (i % 3 == 0) ? "\u2713" : (i % 3 == 1 ? "\u00e1" : "z");
  client::Result r = c.call("TZuzuDIDMetodos.Eco", {text});
  EXPECT_EQ(r.string(client::kReturn), text);
  // More than one part sent means the text did not fit inline.
  EXPECT_GT(c.lastChunksSent(), 1u);
  // Fetched straight from a result that is going away (its bytes handed over, then decoded).
  EXPECT_EQ(c.call("TZuzuDIDMetodos.Eco", {text}).string(client::kReturn), text);
}

TEST_F(ServerTest, EveryFieldOfARowMayArriveSplit) {
  startServer();
  Connection c(clientOptions());
  // A takes the row buffer; B then gets only 1 024 bytes inline and is split as well.
  std::string a = envelopeText(40000), b = envelopeText(3000) + "b", cc = "c";
  EXPECT_EQ(c.call("TZuzuDIDMetodos.Juntar", {a, b, cc}).string(client::kReturn), a + "|" + b + "|" + cc);
  // a's rest is 40000 - 30717 = 9283 bytes, one part, and b's rest is one part more: two requests.
  EXPECT_EQ(c.lastServerBlobRequests(), 2u);
  // Same fields in another order: small c first, then a, then b.
  EXPECT_EQ(c.call("TZuzuDIDMetodos.Juntar", {cc, a, b}).string(client::kReturn), cc + "|" + a + "|" + b);
}

TEST_F(ServerTest, StreamCutIntoSmallPiecesEverywhere) {
  startServer();
  ConnectOptions o = clientOptions();
  // The client sends its bytes three at a time.
  o.sendPieceBytes = 3;
  Connection c(o);
  std::string text = envelopeText(80000);
  client::Result r = c.call("TZuzuDIDMetodos.Inverter", {text});
  EXPECT_EQ(r.string(client::kReturn), std::string(text.rbegin(), text.rend()));
  client::Result s = c.call("TZuzuDIDMetodos.Assinar", {std::string("C:\\pdf\\a.pdf")});
  EXPECT_TRUE(s.boolean(client::kReturn));
  // Saida is the out parameter; the return is boolean.
  EXPECT_EQ(s.string("Saida"), "Assinatura \u2713 OK");
}

TEST_F(ServerTest, MethodExceptionLeavesConnectionUsable) {
  startServer();
  Connection c(clientOptions());
  try {
    c.call("TZuzuDIDMetodos.Falhar", {std::string("x")});
    FAIL() << "no error";
  } catch (const RemoteError& e) {
    EXPECT_EQ(e.name(), "Exception");
    EXPECT_EQ(e.code(), 5);
    EXPECT_STREQ(e.what(), "Remote error: Certificado n\u00e3o encontrado");
  }
  try {
    // No such method: the prepare fails with 105, so nothing is executed.
    c.call("TZuzuDIDMetodos.Nada", {});
    FAIL() << "no error";
  } catch (const RemoteError& e) {
    EXPECT_EQ(e.code(), 105);
    EXPECT_STREQ(e.what(), "Remote error: TZuzuDIDMetodos.Nada method not found in the server method list");
  }
  // The connection still serves a call after both errors.
  EXPECT_EQ(c.call("TZuzuDIDMetodos.Eco", {std::string("ainda aqui")}).string(client::kReturn), "ainda aqui");
}

TEST_F(ServerTest, NamedErrorsTravelWithTheirClassNameOthersAsException) {
  startServer(loopbackOptions(&log_));
  Connection c(clientOptions());
  try {
    c.call("TZuzuDIDMetodos.FalharNomeado", {});
    FAIL() << "no error";
  } catch (const RemoteError& e) {
    // The thrown class's own name travels, not "Exception".
    EXPECT_EQ(e.name(), "ExceptionCertificadoNaoEncontrado");
    EXPECT_STREQ(e.what(), "Remote error: Certificado n\u00e3o encontrado");
  }
  try {
    c.call("TZuzuDIDMetodos.Falhar", {std::string("x")});
    FAIL() << "no error";
  } catch (const RemoteError& e) {
    EXPECT_EQ(e.name(), "Exception");
  }
}

TEST_F(ServerTest, ValueLargerThanTheBoundIsRefusedAndConnectionGoesOn) {
  ServerOptions o = loopbackOptions(&log_);
  // A bound on the bytes of one value.
  o.maxValueBytes = 100000;
  startServer(std::move(o));
  Connection c(clientOptions());
  try {
    c.call("TZuzuDIDMetodos.Inverter", {envelopeText(250000)});
    FAIL() << "no error";
  } catch (const RemoteError& e) {
    // The message names the parameter and the bound.
    EXPECT_STREQ(e.what(),
                 "Remote error: The value of parameter Texto is larger than the largest accepted size (100000 bytes)");
  }
  // All chunks were read and dropped: the stream is still in step.
  EXPECT_EQ(c.call("TZuzuDIDMetodos.Inverter", {envelopeText(90000)}).string("Tamanho"), "90000");
}

TEST_F(ServerTest, OneInstancePerSession) {
  startServer();
  {
    // Two sessions, each with its own instance of the methods class.
    Connection a(clientOptions());
    Connection b(clientOptions());
    EXPECT_EQ(a.call("TZuzuDIDMetodos.Contar", {}).string(client::kReturn), "1");
    EXPECT_EQ(a.call("TZuzuDIDMetodos.Contar", {}).string(client::kReturn), "2");
    EXPECT_EQ(b.call("TZuzuDIDMetodos.Contar", {}).string(client::kReturn), "1");
  }
  // Checked after the block has closed both connections: one instance per session, two in all.
  EXPECT_EQ(probe_.instances.load(), 2);
}

TEST_F(ServerTest, TSqlServerMethodSequence) {
  startServer();
  Connection c(clientOptions());
  // Throw-away command to learn the parameters, then the dataset's own with its parameters.
  client::Command probe = c.prepare("TZuzuDIDMetodos.Eco");
  std::int64_t probeHandle = probe.handle;
  c.closeCommand(probe);
  // Type 1 for both parameters, as the AnsiString layout in
  // PrepareWithClientParametersAndExecuteWithParameters.
  std::vector<client::ParameterInfo> mine = {{1, 0, 1, "Texto"}, {1, 0, 4, "ReturnParameter"}};
  client::Command cmd = c.prepare("TZuzuDIDMetodos.Eco", &mine);
  EXPECT_EQ(cmd.handle, probeHandle);  // the closed handle is free again
  client::Result r = c.execute(cmd, {std::string("Ol\u00e1")}, true);
  EXPECT_EQ(r.string(client::kReturn), "Ol\u00e1");
}

TEST_F(ServerTest, RefusedPeerIsClosedAndLogged) {
  Settings settings = Settings::defaults(ZUZUDID_TEST_WORK);
  settings.allowedNetworks = {NetworkRange::parse("10.0.0.0/8"), NetworkRange::parse("192.168.0.0/16")};
  // Port 0 lets the system pick a free port; server_->port() reports it.
  settings.port = 0;
  settings.listenAddress = "127.0.0.1";
  ServerOptions o = ServerOptions::fromSettings(settings);
  o.log = log_.sink();
  startServer(std::move(o));
  RawSocket s(server_->port());
  s.send(bytes({5, 5, 5, 5, 5}));
  // The server closes even a peer that has sent the handshake.
  EXPECT_TRUE(s.closedByPeer());
  EXPECT_THROW(Connection c(clientOptions()), std::exception);
  // Two refusals: the raw socket and the client connection.
  EXPECT_EQ(server_->stats().refused, 2u);
  EXPECT_EQ(server_->stats().accepted, 0u);
  bool logged = false;
  for (const std::string& line : log_.snapshot())
    if (line.find("127.0.0.1") != std::string::npos && line.find("refused") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(ServerTest, ConnectionsPastTheBoundWaitForAFreeThread) {
  ServerOptions o = loopbackOptions(&log_);
  // One ready thread and at most two calls busy at once; with groups of two, each call needs a
  // second caller inside before it can finish.
  o.readyThreads = 1;
  o.maxBusyCalls = 2;
  startServer(std::move(o));
  probe_.groupSize = 2;
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [this] {
      Connection c(clientOptions());
      return c.call("TZuzuDIDMetodos.Agrupar", {}).string(client::kReturn);
    }));
  // All eight answer "ok" only if the calls paired off inside Agrupar.
  for (auto& f : calls) EXPECT_EQ(f.get(), "ok");
  EXPECT_FALSE(probe_.barrierTimedOut);
  EXPECT_EQ(probe_.maxInFlight, 2);
  Server::Stats stats = server_->stats();
  // Two threads: the one ready plus one started for the second busy call, never more than
  // maxBusyCalls.
  EXPECT_EQ(stats.threads, 2u);
  EXPECT_EQ(stats.peakBusy, 2u);
  EXPECT_EQ(stats.accepted, 8u);
}

TEST_F(ServerTest, ThreadsBeyondTheReadyOnesStartOnDemand) {
  ServerOptions o = loopbackOptions(&log_);
  // Ten threads start ready; all fourteen callers must be inside together.
  o.readyThreads = 10;
  o.maxBusyCalls = 14;
  startServer(std::move(o));
  probe_.groupSize = 14;  // every caller must be inside at the same time
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 14; ++i)
    calls.push_back(std::async(std::launch::async, [this] {
      Connection c(clientOptions());
      return c.call("TZuzuDIDMetodos.Agrupar", {}).string(client::kReturn);
    }));
  for (auto& f : calls) EXPECT_EQ(f.get(), "ok");
  EXPECT_FALSE(probe_.barrierTimedOut);
  EXPECT_EQ(probe_.maxInFlight, 14);
  // Four threads were started on demand beyond the ten ready ones.
  EXPECT_EQ(server_->stats().threads, 14u);
}

TEST_F(ServerTest, GracefulStopLetsTheCallInFlightAnswer) {
  startServer();
  probe_.groupSize = 2;  // a lone caller waits inside the method
  // An idle connection that the stop has to close without waiting for it.
  Connection idle(clientOptions());
  auto inFlight = std::async(std::launch::async, [this] {
    Connection c(clientOptions());
    return c.call("TZuzuDIDMetodos.Agrupar", {}).string(client::kReturn);
  });
  {
    std::unique_lock lock(probe_.mutex);
    // Waits until the call is inside Agrupar, so the stop begins with a call in flight.
    probe_.changed.wait(lock, [this] { return probe_.inFlight == 1; });
  }
  // A raw idle connection shows when the stop has reached the idle ones.
  RawSocket watcher(server_->port());
  // The handshake only: the watcher stays idle on the server.
  watcher.send(bytes({5, 5, 5, 5, 5}));
  ASSERT_EQ(watcher.receive(5), bytes({6, 0, 0, 0, 0}));
  // Run on another thread, because stop waits for the call in flight to answer.
  auto stopped = std::async(std::launch::async, [this] { return server_->stop(); });
  // The idle watcher is closed while the call is still held inside the method.
  EXPECT_TRUE(watcher.closedByPeer());
  probe_.release();
  EXPECT_EQ(inFlight.get(), "ok");
  // true: everything ended within the grace period.
  EXPECT_TRUE(stopped.get());
  // The listener is closed, so a new connection fails at the socket level.
  EXPECT_THROW(Connection late(clientOptions()), std::system_error);
}

TEST_F(ServerTest, GracePeriodEndsAHalfSentRequest) {
  ServerOptions o = loopbackOptions(&log_);
  // A 50 ms grace period, so the stop does not wait long for the half-sent request.
  o.shutdownGrace = std::chrono::milliseconds(50);
  startServer(std::move(o));
  RawSocket s(server_->port());
  s.send(bytes({5, 5, 5, 5, 5}));
  ASSERT_EQ(s.receive(5), bytes({6, 0, 0, 0, 0}));
  // Half of a connect: the server reads a message that never ends.
  s.send(R"({"method":"connect","params":[{"Host)");
  // Wait until the server is inside the message (the connection is busy, not idle).
  while (server_->stats().busy == 0) std::this_thread::yield();
  // false: the stop could not end every connection within the grace period.
  EXPECT_FALSE(server_->stop());
  EXPECT_TRUE(s.closedByPeer());
}

TEST_F(ServerTest, DualStackListenerAdmitsMappedLoopbackPeers) {
  ServerOptions o = loopbackOptions(&log_);
  // The IPv6 any-address; loopback IPv4 peers come in as mapped addresses.
  o.listenAddress = "::";
  server_ = std::make_unique<Server>(testMethods(&probe_), std::move(o));
  try {
    server_->start();
  } catch (const std::system_error& e) {
    // Reset, so TearDown does not stop a server that never started.
    server_.reset();
    GTEST_SKIP() << "no IPv6 here: " << e.what();
  }
  // 127.0.0.1 arrives as ::ffff:127.0.0.1 and matches the IPv4 range.
  Connection c(clientOptions());
  EXPECT_EQ(c.call("TZuzuDIDMetodos.Eco", {std::string("v6")}).string(client::kReturn), "v6");
}

TEST_F(ServerTest, PortInUseFailsToStart) {
  startServer();
  ServerOptions o = loopbackOptions(&log_);
  // The port the first server holds.
  o.port = server_->port();
  Server second(testMethods(&probe_), o);
  EXPECT_THROW(second.start(), std::system_error);
}

// A scripted peer that plays a server answering with given bytes.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string script) : script_(std::move(script)) {
    // Binds to loopback with port 0, so the system picks the port; getsockname reads it back.
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Serves one connection: reads up to five handshake bytes, sends the whole script at once
    // whatever the client asks, then drains until the client closes.
    thread_ = std::thread([this] {
      int fd = ::accept(listen_, nullptr, nullptr);
      char buf[5];
      std::size_t got = 0;
      while (got < 5) {
        ssize_t r = ::recv(fd, buf + got, 5 - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      ::send(fd, script_.data(), script_.size(), MSG_NOSIGNAL);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    });
  }
  ~ScriptedServer() {
    // Joining waits for the client to close, so the Connection must go first; in the tests it is
    // declared after the peer, so it is destroyed before it.
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string script_;
  int listen_;
  std::uint16_t port_;
  std::thread thread_;
};

TEST(StrictClient, RefusesBlanksBeforeNumbers) {
  // Differs from the byte-exact connect answer only by a blank after the colon.
  ScriptedServer peer(bytes({6, 0, 0, 0, 0}) + R"({"result": [0,"DataSnap",2]})");
  ConnectOptions o;
  o.port = peer.port();
  // No GetDatabase, so the script needs to hold only the connect answer.
  o.readMetadata = false;
  EXPECT_THROW(Connection c(o), ProtocolError);
}

TEST(StrictClient, ErrorAnswerWithASecondClosingBraceBreaksTheNextAnswer) {
  // The script holds the connect answer, an error answer that closes its outer object with a
  // second brace, then a prepare answer.
  ScriptedServer peer(bytes({6, 0, 0, 0, 0}) + R"({"result":[0,"DataSnap",2]})" +
                      R"({"error":{"name":"Exception","code":5,"message":"Remote error: x"}})" +
                      R"({"result":[{"handle":[1]},{"fields":[0,false]},{"parameters":[0]}]})");
  ConnectOptions o;
  o.port = peer.port();
  o.readMetadata = false;
  Connection c(o);
  // The error answer itself is read and reported.
  EXPECT_THROW(c.prepare("A.B"), RemoteError);
  // The extra brace is read as the start of the next answer, and the client fails on it.
  EXPECT_THROW(c.prepare("A.B"), ProtocolError);
  // After the protocol error the client is no longer connected.
  EXPECT_FALSE(c.connected());
}

TEST(StrictClient, RefusesAWrongHandshakeAnswer) {
  // A handshake reply other than the five bytes the server sends, followed by JSON.
  ScriptedServer peer(bytes({0x0D, 0, 0, 0, 2}) + "{}");
  ConnectOptions o;
  o.port = peer.port();
  EXPECT_THROW(Connection c(o), ProtocolError);
}

// A server played by the test: after the handshake it reads the client's requests with the
// stream reader and answers as the script says.
class PlayedServer {
 public:
  using Script = std::function<void(StreamReader&, SocketStream&)>;
  explicit PlayedServer(Script script) {
    // The listener is held in an Fd and bound to loopback on a port the system picks.
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_.get(), 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Accepts one client, skips its five handshake bytes, replies without filter and runs the
    // script; anything the script throws is kept for finish().
    thread_ = std::thread([this, script = std::move(script)] {
      Fd fd(::accept(listen_.get(), nullptr, nullptr));
      SocketStream stream(fd.get(), -1, std::chrono::seconds(30));
      StreamReader reader(stream);
      try {
        reader.skip(5);
        stream.sendAll(bytes({6, 0, 0, 0, 0}));
        script(reader, stream);
      } catch (const std::exception& e) {
        failure_ = e.what();
      }
    });
  }
  ~PlayedServer() {
    // Joins only when finish() has not.
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Waits for the script's end; what it threw, or "".
  std::string finish() {
    // Must come after the client has closed, or the join waits for the script.
    thread_.join();
    return failure_;
  }
  static Value request(StreamReader& reader) {
    // A closed connection before the next message ends the script with ConnectionClosed.
    if (!reader.nextMessage(Wait::Expected)) throw ConnectionClosed("the client closed the connection");
    return reader.readMessage(ReadLimits{});
  }

 private:
  Fd listen_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string failure_;
};

const char* const kEcoParameters = R"({"result":[{"handle":[1]},{"fields":[0,false]},{"parameters":[2,)"
                                   R"([26,0,1,0,0,"Texto",0,0,0],[26,0,4,0,0,"ReturnParameter",0,0,0]]}]})";

// Plays connect and prepare of Eco, reads the execute and returns the inline part of Texto.
std::string connectPrepareExecute(StreamReader& reader, SocketStream& stream) {
  PlayedServer::request(reader);
  // Answers connect, then the prepare with kEcoParameters.
  stream.sendAll(R"({"result":[0,"DataSnap",2]})");
  PlayedServer::request(reader);
  stream.sendAll(kEcoParameters);
  Value execute = PlayedServer::request(reader);
  // The execute's second params entry carries the row; its first field is Texto.
  row::RowReader row(execute.find("params")->items().at(1).find("data")->dataBytes());
  row::Field texto = row.next();
  // Texto must arrive marked as continuing, that is, split.
  if (!texto.continues) throw std::runtime_error("Texto was not split");
  return std::string(texto.payload);
}

TEST(StrictClient, SendsExactlyOnePartForEachRequest) {
  // 30717 bytes inline, then three whole parts; the client ends with an empty part, count 0.
  const std::string text = envelopeText(30717 + 3 * 32747);  // three whole parts, then an empty one
  std::vector<std::int64_t> counts;
  PlayedServer server([&](StreamReader& reader, SocketStream& stream) {
    std::string value = connectPrepareExecute(reader, stream);
    for (int blob = 1;; ++blob) {
      // One more_blob for each part, numbered from 1.
      stream.sendAll(R"({"more_blob":[1,)" + std::to_string(blob) + ",0,0,0]}");
      bool overflowed = false;
      // Appends the part to value and returns its count; the loop ends on zero or a negative
      // count.
      counts.push_back(reader.readDataChunk(value, 1 << 30, &overflowed, 1 << 20));
      if (counts.back() <= 0) break;
    }
    std::string answer =
        R"({"result":[{"rows":[0]},{"data":[6,)" + bytes({0xC0, 0x24}) + summary(value).substr(0, 4) + "]}]}";
    // 6 bytes: a null for Texto, header 0x24 (0x20 | 4), then the four characters.
    stream.sendAll(answer);
    // Next come command_close and disconnect, not a stray part.
    for (const char* expected : {"command_close", "disconnect"}) {
      // The block around the Connection closes it, so command_close and then disconnect must
      // follow the answer.
      Value next = PlayedServer::request(reader);
      if (next.find("method") == nullptr || next.find("method")->asString() != expected)
        throw std::runtime_error(std::string("after the answer the client did not send ") + expected);
    }
  });
  ConnectOptions o;
  o.port = server.port();
  o.readMetadata = false;
  // Long enough for the server thread to read every part.
  o.readTimeout = std::chrono::seconds(30);
  {
    Connection c(o);
    client::Result r = c.call("TZuzuDIDMetodos.Eco", {text});
    EXPECT_EQ(r.string(client::kReturn), summary(text).substr(0, 4));
    EXPECT_EQ(c.lastServerBlobRequests(), 4u);
    EXPECT_EQ(c.lastChunksSent(), 4u);
  }
  // An empty string: the script ran to its end without throwing.
  EXPECT_EQ(server.finish(), "");
  // Three full parts, then the empty last one.
  EXPECT_EQ(counts, (std::vector<std::int64_t>{32747, 32747, 32747, 0}));
}

TEST(StrictClient, ServerWaitingForAPartItDidNotAskForTimesOutWithAClearMessage) {
  const std::string text = envelopeText(100000);
  std::string afterFirstPart;
  PlayedServer server([&](StreamReader& reader, SocketStream& stream) {
    std::string value = connectPrepareExecute(reader, stream);
    // Asks for one part only.
    stream.sendAll(R"({"more_blob":[1,1,0,0,0]})");
    bool overflowed = false;
    reader.readDataChunk(value, 1 << 30, &overflowed, 1 << 20);
    // The misreading: one request, then a stream of parts. Whatever the client sends now,
    // until it gives up and closes, is kept.
    char buffer[65536];
    // Everything the client sends until it closes is kept.
    for (std::size_t n; (n = stream.readSome(buffer, sizeof buffer, Wait::Held)) > 0;) afterFirstPart.append(buffer, n);
  });
  ConnectOptions o;
  o.port = server.port();
  o.readMetadata = false;
  // The 500 ms appears in the expected message below.
  o.readTimeout = std::chrono::milliseconds(500);
  Connection c(o);
  try {
    c.call("TZuzuDIDMetodos.Eco", {text});
    FAIL() << "no error";
  } catch (const ProtocolError& e) {
    EXPECT_STREQ(e.what(),
                 "the server did not ask for the next part of parameter Texto within 500 ms after part 1 "
                 "(it may be waiting for a part it never asked for with more_blob)");
  }
  // The client drops the connection after the timeout.
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(server.finish(), "");
  // Nothing was sent past the one part asked for.
  EXPECT_EQ(afterFirstPart, "");
}

}  // namespace
}  // namespace zuzudid::datasnap::testing
