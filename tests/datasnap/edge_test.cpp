// The server's edge against peers that hold on to it: the per-address bound, the time a new
// connection has for its first request, threads that retire, refusals that cannot flood the
// log, error answers that reach a peer still sending, and request bytes that do not outlive
// their call. Several client machines are played from several loopback addresses
// (127.0.0.1, 127.0.0.2, ...).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <poll.h>
#include <algorithm>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "common/test_common.h"
#include "datasnap/log_throttle.h"
#include "delphi_peer.h"
#include "support/secret_memory.h"
#include "test_server.h"

namespace zuzudid::datasnap::testing {
namespace {

using zuzudid::testcommon::eventually;

using testpeer::Arg;
using testpeer::DelphiPeer;
using testpeer::Outcome;

class Edge : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->stop();
  }
  void start(ServerOptions options) {
    server_ = std::make_unique<Server>(testMethods(&probe_), std::move(options));
    server_->start();
  }
  std::vector<std::string> linesWith(const std::string& a, const std::string& b = "") {
    std::vector<std::string> found;
    for (const std::string& line : log_.snapshot())
      if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) found.push_back(line);
    return found;
  }
  // A signing-shaped call from a peer at address `from`, answered within the peer's timeout.
  std::string signFrom(const char* from, std::chrono::milliseconds timeout) {
    DelphiPeer peer(server_->port(), timeout, 0, from);
    peer.open();
    testpeer::Prepared p = peer.prepare("TZuzuDIDMetodos.AssinarPDF");
    Outcome o = peer.execute(p.handle, {Arg::whole("Contrato"), Arg::whole("JVBERi0xLjQK"),
                                        Arg::whole("0;10;10;60;30;;PFX;/x.pfx;c2VuaGE="), Arg::null()});
    if (o.failed) return "error: " + o.errorMessage;
    return o.fields.at(3).bytes;
  }

  Probe probe_;
  LogCapture log_;
  std::unique_ptr<Server> server_;
};

// 300 sockets that connect and say nothing, from one address: the address gets its 32
// connections and the rest are closed at once, before they take a thread, with one log line.
// Another address is served straight away.
TEST_F(Edge, SilentSocketsFromOneAddressDoNotStarveAnother) {
  ServerOptions o = loopbackOptions(&log_);
  o.maxConnectionsPerAddress = 32;
  start(std::move(o));  // 32 per address, 10 s for a first request
  std::vector<std::unique_ptr<RawSocket>> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(std::make_unique<RawSocket>(server_->port(), "127.0.0.1"));
  ASSERT_TRUE(eventually([&] {
    Server::Stats s = server_->stats();
    return s.accepted + s.overLimit == 300;
  }));
  EXPECT_EQ(server_->stats().accepted, 32u);
  EXPECT_EQ(server_->stats().overLimit, 268u);

  // Far less than the silent sockets' own time limit: served at once, not after they expire.
  EXPECT_EQ(signFrom("127.0.0.2", std::chrono::seconds(5)), "KQjLx0iREBVJ");
  EXPECT_EQ(server_->stats().accepted, 33u);
  EXPECT_EQ(linesWith("connection from 127.0.0.1 refused", "MAX_CONNECTIONS_PER_ADDRESS").size(), 1u);

  // The 32 silent connections hold no more than that: a second address-full works too, and
  // the first address gets nothing more.
  std::vector<std::unique_ptr<DelphiPeer>> others;
  for (int i = 0; i < 32; ++i) {
    others.push_back(std::make_unique<DelphiPeer>(server_->port(), std::chrono::seconds(5), 0, "127.0.0.3"));
    others.back()->open();
  }
  RawSocket tooMany(server_->port(), "127.0.0.1");
  EXPECT_TRUE(tooMany.closedByPeer());
}

// A connection has HANDSHAKE_TIMEOUT for its first complete request, whether it says nothing,
// only the filter handshake or half a request; once a request has arrived, it may stay quiet.
TEST_F(Edge, NewConnectionHasItsTimeForTheFirstRequest) {
  ServerOptions o = loopbackOptions(&log_);
  o.handshakeTimeout = std::chrono::milliseconds(300);
  o.maxConnectionsPerAddress = 4;
  start(std::move(o));

  DelphiPeer client(server_->port(), std::chrono::seconds(10));
  client.open();  // handshake, connect, GetDatabase

  RawSocket silent(server_->port());
  RawSocket handshakeOnly(server_->port());
  handshakeOnly.send(bytes({5, 5, 5, 5, 5}));
  ASSERT_EQ(handshakeOnly.receive(5), bytes({6, 0, 0, 0, 0}));
  RawSocket halfRequest(server_->port());
  halfRequest.send(R"({"method":"connect","params":[{"DriverName":"Data)");
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_TRUE(handshakeOnly.closedByPeer());
  EXPECT_TRUE(halfRequest.closedByPeer());
  EXPECT_TRUE(eventually([&] { return linesWith("no complete request within 300 ms of connecting").size() == 3; }));
  EXPECT_TRUE(eventually([&] { return server_->stats().open == 1; }));

  // The connection that spoke first is still served after staying idle past the limit, and the
  // dropped ones gave their places back to their address.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(client.prepare("TZuzuDIDMetodos.Eco").handle, 1);
  std::vector<std::unique_ptr<DelphiPeer>> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(std::make_unique<DelphiPeer>(server_->port()));
    more.back()->open();
  }
}

// Threads above the ready ones end once they have waited for work for their lifetime; the
// next burst starts them again.
TEST_F(Edge, ThreadsAboveTheReadyOnesRetireWhenIdle) {
  ServerOptions o = loopbackOptions(&log_);
  o.readyThreads = 2;
  o.maxBusyCalls = 6;
  o.idleThreadLifetime = std::chrono::milliseconds(1000);
  start(std::move(o));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("burst " + std::to_string(round + 1));
    probe_.groupSize = 6;  // all six callers inside at once: six threads
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 6; ++i)
      calls.push_back(std::async(std::launch::async, [this] {
        DelphiPeer peer(server_->port(), std::chrono::seconds(30));
        peer.open();
        Outcome o = peer.execute(peer.prepare("TZuzuDIDMetodos.Agrupar").handle, {Arg::null()});
        return o.failed ? o.errorMessage : o.fields.at(0).bytes;
      }));
    for (auto& f : calls) EXPECT_EQ(f.get(), "ok");
    EXPECT_FALSE(probe_.barrierTimedOut);
    EXPECT_EQ(server_->stats().peakBusy, 6u);
    EXPECT_TRUE(eventually([&] { return server_->stats().threads == 2; })) << server_->stats().threads;
    EXPECT_EQ(server_->stats().retired, 4u * (round + 1));
  }
}

// A request past the size bound is answered with its error while the peer is still sending
// it; the server drains the rest, so the peer reads the answer and then an orderly end of
// stream, not a reset.
TEST_F(Edge, OversizeRequestErrorReachesAPeerStillSending) {
  ServerOptions o = loopbackOptions(&log_);
  o.maxRequestBytes = 1024 * 1024;
  o.readTimeout = std::chrono::seconds(30);
  start(std::move(o));
  DelphiPeer peer(server_->port(), std::chrono::seconds(30));
  peer.open();
  std::string request = R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod",")";
  request.append(16 * 1024 * 1024, 'A');
  request += "\"]}";
  std::atomic<bool> sentAll{false};
  std::thread sender([&] {
    std::string_view rest = request;
    while (!rest.empty()) {
      ssize_t n = ::send(peer.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    sentAll = true;
  });
  std::string answer;
  int lastError = 0;
  for (;;) {
    pollfd p{peer.fd(), POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(peer.fd(), buf, sizeof buf, 0);
    if (n < 0) lastError = errno;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  sender.join();
  EXPECT_NE(answer.find("Remote error: Request too large: message larger than 1048576 bytes"), std::string::npos)
      << answer;
  EXPECT_EQ(answer.rfind(R"({"error":{"name":"TDBXError")", 0), 0u) << answer;
  EXPECT_EQ(lastError, 0) << std::strerror(lastError);
  EXPECT_TRUE(sentAll);
}

// Refusals of a peer outside the allowed networks: one line at once, then one line per
// interval with the number refused since the last, also when the peer has gone quiet.
TEST_F(Edge, RefusalsAreLoggedOncePerAddressPerIntervalWithTheirCount) {
  auto offset = std::make_shared<std::atomic<long long>>(0);
  ServerOptions o = loopbackOptions(&log_);
  o.allowedNetworks = {NetworkRange::parse("127.0.0.1/32")};
  o.clock = [offset] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load()); };
  start(std::move(o));
  auto refusedFrom = [&](const char* from, int n) {
    for (int i = 0; i < n; ++i) {
      RawSocket s(server_->port(), from);
      EXPECT_TRUE(s.closedByPeer());
    }
  };
  refusedFrom("127.0.0.7", 50);
  refusedFrom("127.0.0.8", 3);
  // The peer sees the close before the server has counted and logged it.
  EXPECT_TRUE(eventually([&] { return server_->stats().refused == 53u; })) << server_->stats().refused;
  EXPECT_EQ(linesWith("connection from 127.0.0.7 refused: address not in the allowed networks").size(), 1u);
  EXPECT_EQ(linesWith("connection from 127.0.0.8 refused").size(), 1u);

  *offset += 61;
  refusedFrom("127.0.0.7", 1);
  EXPECT_TRUE(eventually(
      [&] { return linesWith("127.0.0.7", "(50 times since the last line about this address)").size() == 1; }));
  // 127.0.0.8 went quiet: its two held-back refusals are reported without a new one.
  EXPECT_TRUE(eventually([&] { return linesWith("127.0.0.8", "(2 times since").size() == 1; }));
  EXPECT_EQ(linesWith("refused").size(), 4u);
}

TEST(ServerOptions, EdgeBoundsComeFromTheSettings) {
  Settings settings = Settings::defaults(ZUZUDID_TEST_WORK);
  ServerOptions defaults = ServerOptions::fromSettings(settings);
  EXPECT_EQ(defaults.maxConnectionsPerAddress, 256u);
  EXPECT_EQ(defaults.maxConnections, 4096u);
  EXPECT_EQ(defaults.maxBusyCalls, 64u);
  EXPECT_EQ(defaults.handshakeTimeout, std::chrono::seconds(10));
  EXPECT_EQ(defaults.idleThreadLifetime, std::chrono::seconds(60));
  EXPECT_EQ(defaults.readyThreads, 10u);
  settings.maxConnectionsPerAddress = 3;
  settings.maxConnections = 500;
  settings.maxBusyCalls = 7;
  settings.handshakeTimeoutSeconds = 25;
  ServerOptions o = ServerOptions::fromSettings(settings);
  EXPECT_EQ(o.maxConnectionsPerAddress, 3u);
  EXPECT_EQ(o.maxConnections, 500u);
  EXPECT_EQ(o.maxBusyCalls, 7u);
  EXPECT_EQ(o.handshakeTimeout, std::chrono::seconds(25));
}

TEST(LogThrottle, CountsWhatItHoldsBackAndForgetsQuietKeys) {
  using namespace std::chrono_literals;
  LogThrottle throttle(60s, 2);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_EQ(throttle.note("a", t0), 1u);
  EXPECT_EQ(throttle.note("a", t0 + 1s), std::nullopt);
  EXPECT_EQ(throttle.note("a", t0 + 59s), std::nullopt);
  EXPECT_TRUE(throttle.pending());
  EXPECT_TRUE(throttle.due(t0 + 59s).empty());
  auto due = throttle.due(t0 + 60s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], std::make_pair(std::string("a"), std::uint64_t{2}));
  EXPECT_FALSE(throttle.pending());
  EXPECT_EQ(throttle.note("a", t0 + 61s), std::nullopt);  // the due line started a new interval
  EXPECT_EQ(throttle.note("a", t0 + 121s), 2u);
  // Two keys at most: a third waits for a quiet one, else it counts as "other addresses".
  EXPECT_EQ(throttle.note("b", t0 + 121s), 1u);
  EXPECT_EQ(throttle.note("c", t0 + 122s), 1u);
  EXPECT_EQ(throttle.note("d", t0 + 122s), std::nullopt);
  EXPECT_EQ(throttle.note("b", t0 + 200s), 1u);  // "a" was quiet long enough to be forgotten
}

// --------------------------------------------------------------------- request bytes wiped

// Hands out a fixed text in pieces of at most 100 bytes.
class TextSource : public ByteSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::size_t readSome(char* buffer, std::size_t n, Wait) override {
    std::size_t k = std::min({n, std::size_t{100}, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, k, buffer);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

TEST(RequestBytes, ReadBufferKeepsOnlyWhatIsNotReadYet) {
  const std::string secret = "U2VuaGEtU2VjcmV0YS05OQ==";  // an encoded password
  const std::string first = R"({"method":"execute","params":[{"data":[24,)" + secret + "]}]}";
  const std::string second = R"({"method":"next_result","params":[1]})";
  TextSource source(first + second);
  StreamReader reader(source, StreamReader::Mode::Lenient, 4096);
  ASSERT_TRUE(reader.nextMessage());
  Value message = reader.readMessage(ReadLimits{});
  EXPECT_NE(reader.bufferForTesting().find(secret), std::string_view::npos);
  reader.wipeConsumed();
  EXPECT_EQ(reader.bufferForTesting().find(secret), std::string_view::npos);
  EXPECT_EQ(reader.bufferForTesting().find("U2Vu"), std::string_view::npos);
  // The next request, partly received already, is untouched.
  ASSERT_TRUE(reader.nextMessage());
  EXPECT_EQ(reader.readMessage(ReadLimits{}).find("method")->asString(), "next_result");
  EXPECT_EQ(message.find("params")->items()[0].find("data")->dataBytes(), secret);
  message.wipe();
  EXPECT_TRUE(message.isNull());
}

// The more_blob parts of a value are gathered in room made by a wiping grow: the content
// moves whole, and the room grows geometrically so that many parts stay cheap.
TEST(RequestBytes, WipingGrowKeepsTheContent) {
  std::string value(40, 'S');
  support::reserveWiped(value, 5000);
  EXPECT_GE(value.capacity(), 5000u);
  EXPECT_EQ(value, std::string(40, 'S'));
  const std::size_t capacity = value.capacity();
  support::reserveWiped(value, capacity + 1);
  EXPECT_GE(value.capacity(), 2 * capacity);
  EXPECT_EQ(value, std::string(40, 'S'));
  support::wipe(value);
  EXPECT_TRUE(value.empty());
}

// A large value's buffer: every byte it ever held is overwritten, and the room it never used is
// not brought into memory by the wipe.
TEST(RequestBytes, WipingALargeBufferCoversWhatItHeldAndTakesNoNewMemory) {
  std::string shrunk(6u << 20, 'P');
  shrunk.resize(10);
  const std::size_t heldCapacity = shrunk.capacity();
  support::wipe(shrunk);
  ASSERT_EQ(shrunk.capacity(), heldCapacity);
  EXPECT_EQ(std::string_view(shrunk.data(), heldCapacity).find('P'), std::string_view::npos);

  std::string roomy;
  roomy.reserve(64u << 20);
  roomy.append(1u << 20, 'Q');
  support::wipe(roomy);
  EXPECT_EQ(std::string_view(roomy.data(), 1u << 20).find('Q'), std::string_view::npos);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(roomy.data()) + (32u << 20)) & ~(page - 1);
  std::vector<unsigned char> resident((16u << 20) / page);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(from), 16u << 20, resident.data()), 0);
  EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }), 0);
}

}  // namespace
}  // namespace zuzudid::datasnap::testing
