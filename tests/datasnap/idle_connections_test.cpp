// Connections between calls cost no thread: many client machines may keep their connections
// open and idle while another is served at once; the bounds on open connections (per address
// and in all) refuse what is past them, and the bound on busy calls makes a call wait for a
// thread rather than dropping it. Several client machines are played from several loopback
// addresses (127.0.0.10, 127.0.0.11, ...).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_common.h"
#include "delphi_peer.h"
#include "test_server.h"

namespace zuzudid::datasnap::testing {
namespace {

using zuzudid::testcommon::eventually;

using testpeer::Arg;
using testpeer::DelphiPeer;
using testpeer::Outcome;

class IdleConnections : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->stop();
  }
  void start(ServerOptions options) {
    server_ = std::make_unique<Server>(testMethods(&probe_), std::move(options));
    server_->start();
  }
  std::size_t linesWith(const std::string& a, const std::string& b) {
    std::size_t n = 0;
    for (const std::string& line : log_.snapshot())
      if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
    return n;
  }
  // A connection from `from` that has done what a client does when it opens, and then waits.
  std::unique_ptr<DelphiPeer> openFrom(const std::string& from,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto peer = std::make_unique<DelphiPeer>(server_->port(), timeout, 0, from.c_str());
    peer->open();
    return peer;
  }
  static std::string echoOn(DelphiPeer& peer, const std::string& text) {
    Outcome o = peer.execute(peer.prepare("TZuzuDIDMetodos.Eco").handle, {Arg::whole(text), Arg::null()});
    return o.failed ? "error: " + o.errorMessage : o.fields.at(1).bytes;
  }

  Probe probe_;
  LogCapture log_;
  std::unique_ptr<Server> server_;
};

// Ten client machines hold as many idle connections as their bound allows, 400 in all, far
// more than the call threads (4): a call from an eleventh machine is still answered within a
// second, and every idle connection is still served afterwards, its session as it was.
TEST_F(IdleConnections, ManyIdleConnectionsLeaveRoomForACall) {
  constexpr int kAddresses = 10;
  constexpr int kPerAddress = 40;
  ServerOptions o = loopbackOptions(&log_);
  o.maxConnectionsPerAddress = kPerAddress;
  o.maxConnections = 1000;
  o.maxBusyCalls = 4;
  o.readyThreads = 2;
  start(std::move(o));
  std::vector<std::unique_ptr<DelphiPeer>> idle;
  for (int a = 0; a < kAddresses; ++a)
    for (int i = 0; i < kPerAddress; ++i) idle.push_back(openFrom("127.0.0." + std::to_string(10 + a)));
  // Every connection is back waiting once its last answer has gone out.
  ASSERT_TRUE(eventually([&] {
    const Server::Stats s = server_->stats();
    return s.open == kAddresses * kPerAddress && s.busy == 0 && s.queued == 0;
  })) << server_->stats().open;
  const Server::Stats waiting = server_->stats();
  EXPECT_LE(waiting.threads, 4u);

  // One more from a full address is refused; another machine is served at once.
  RawSocket tooMany(server_->port(), "127.0.0.10");
  EXPECT_TRUE(tooMany.closedByPeer());
  auto caller = openFrom("127.0.0.99", std::chrono::seconds(1));
  EXPECT_EQ(echoOn(*caller, "ainda atende"), "ainda atende");

  // The idle connections were kept as they were: each still answers, on the command numbers
  // its session gave before (GetDatabase took 0).
  for (std::size_t i = 0; i < idle.size(); i += 37) {
    SCOPED_TRACE("idle connection " + std::to_string(i));
    EXPECT_EQ(idle[i]->prepare("TZuzuDIDMetodos.Contar").handle, 1);
    EXPECT_EQ(echoOn(*idle[i], "de novo"), "de novo");
  }
  EXPECT_LE(server_->stats().threads, 4u);
}

// A connection past a bound is closed at once and logged; once a place is free again, the next
// connection is admitted.
TEST_F(IdleConnections, ConnectionsPastABoundAreRefused) {
  struct Case {
    const char* name;
    unsigned perAddress;
    unsigned inAll;
    const char* refusedFrom;  // the address of the connection past the bound
    const char* setting;      // named in the log line
  };
  const Case cases[] = {
      {"per address", 3, 100, "127.0.0.20", "MAX_CONNECTIONS_PER_ADDRESS"},
      {"in all", 100, 3, "127.0.0.21", "(MAX_CONNECTIONS)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(log_.mutex);
      log_.lines.clear();
    }
    ServerOptions o = loopbackOptions(&log_);
    o.maxConnectionsPerAddress = c.perAddress;
    o.maxConnections = c.inAll;
    start(std::move(o));
    std::vector<std::unique_ptr<DelphiPeer>> held;
    for (int i = 0; i < 3; ++i) held.push_back(openFrom("127.0.0.20"));
    RawSocket refused(server_->port(), c.refusedFrom);
    EXPECT_TRUE(refused.closedByPeer());
    Server::Stats s = server_->stats();
    EXPECT_EQ(s.accepted, 3u);
    EXPECT_EQ(s.overLimit + s.full, 1u);
    EXPECT_EQ(c.perAddress == 3 ? s.overLimit : s.full, 1u);
    EXPECT_EQ(linesWith(std::string("connection from ") + c.refusedFrom + " refused", c.setting), 1u);
    // The held connections still work; one goes, and its place is given again.
    EXPECT_EQ(echoOn(*held[0], "ok"), "ok");
    held.pop_back();
    ASSERT_TRUE(eventually([&] { return server_->stats().open == 2; }));
    auto next = openFrom(c.refusedFrom);
    EXPECT_EQ(echoOn(*next, "entrou"), "entrou");
    server_->stop();
    server_.reset();
  }
}

// Twelve idle connections call at once while only three calls may be at work: every call is
// answered, never more than three run together, and no more than three threads exist.
TEST_F(IdleConnections, BusyCallsWaitForAFreeThread) {
  ServerOptions o = loopbackOptions(&log_);
  o.maxBusyCalls = 3;
  o.readyThreads = 1;
  start(std::move(o));
  std::vector<std::unique_ptr<DelphiPeer>> peers;
  for (int i = 0; i < 12; ++i) peers.push_back(openFrom("127.0.0.30", std::chrono::seconds(60)));
  probe_.groupSize = 3;  // callers go through in threes: each group fills every thread
  std::vector<std::future<std::string>> calls;
  for (auto& peer : peers)
    calls.push_back(std::async(std::launch::async, [&peer] {
      Outcome o = peer->execute(peer->prepare("TZuzuDIDMetodos.Agrupar").handle, {Arg::null()});
      return o.failed ? o.errorMessage : o.fields.at(0).bytes;
    }));
  for (auto& f : calls) EXPECT_EQ(f.get(), "ok");
  EXPECT_FALSE(probe_.barrierTimedOut);
  EXPECT_EQ(probe_.maxInFlight, 3);
  EXPECT_EQ(server_->stats().peakBusy, 3u);
  EXPECT_LE(server_->stats().threads, 3u);
  EXPECT_EQ(server_->stats().open, 12u);
}

// A client fetching the parts of a long answer holds no thread between its requests (another
// client is served by the only thread), and a stop lets it fetch the rest before its
// connection closes.
TEST_F(IdleConnections, AnswerFetchedPartByPartHoldsNoThreadAndOutlivesAStop) {
  ServerOptions o = loopbackOptions(&log_);
  o.maxBusyCalls = 1;
  o.readyThreads = 1;
  start(std::move(o));
  auto fetcher = openFrom("127.0.0.40");
  auto other = openFrom("127.0.0.41");
  const testpeer::Prepared p = fetcher->prepare("TZuzuDIDMetodos.Gerar");
  fetcher->send(R"({"method":"execute","params":[{"handle":[)" + std::to_string(p.handle) + R"(]},{"data":[)" +
                std::to_string(testpeer::rowOf({Arg::whole("1000000"), Arg::null()}).size()) + "," +
                testpeer::rowOf({Arg::whole("1000000"), Arg::null()}) + "]}]}");
  ASSERT_EQ(fetcher->readObject().key(), "result");  // the first part, inline; the rest waits

  EXPECT_EQ(echoOn(*other, "enquanto isso"), "enquanto isso");
  auto stopped = std::async(std::launch::async, [this] { return server_->stop(); });
  EXPECT_TRUE(other->closedByServer());  // idle: closed by the stop

  std::size_t fetches = 0;
  const std::string rest = fetcher->fetchAnswerRest(p.handle, 1, &fetches);
  EXPECT_GT(fetches, 10u);
  ASSERT_GT(rest.size(), 900000u);
  ASSERT_LT(rest.size(), 1000000u);
  std::string expected;
  for (std::size_t i = 1000000 - rest.size(); i < 1000000; ++i)
    expected.push_back(static_cast<char>('a' + (i * 7 + i / 31) % 26));
  EXPECT_EQ(rest, expected);
  EXPECT_TRUE(fetcher->closedByServer());
  EXPECT_TRUE(stopped.get());
}

// Every open connection holds a descriptor: at start the soft descriptor limit is raised to
// the hard one, and a bound on open connections past what it leaves room for is lowered to fit
// (and logged), descriptors for the calls' own files kept aside.
TEST_F(IdleConnections, DescriptorLimitBoundsTheOpenConnections) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max > 1024) {
    rlimit lowered = before;
    lowered.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ServerOptions o = loopbackOptions(&log_);
  o.maxConnections = std::numeric_limits<unsigned>::max();
  o.maxBusyCalls = 8;
  start(std::move(o));
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
  ASSERT_NE(after.rlim_cur, RLIM_INFINITY);
  EXPECT_EQ(server_->stats().maxConnections, after.rlim_cur - (64 + 4 * 8));
  EXPECT_EQ(linesWith("MAX_CONNECTIONS lowered from " + std::to_string(std::numeric_limits<unsigned>::max()) + " to " +
                          std::to_string(after.rlim_cur - (64 + 4 * 8)),
                      "descriptors"),
            1u);
  auto peer = openFrom("127.0.0.50");
  EXPECT_EQ(echoOn(*peer, "cabe"), "cabe");
}

// Requests that arrive together are answered one after the other without waiting for more.
TEST_F(IdleConnections, RequestsArrivingTogetherAreAllAnswered) {
  start(loopbackOptions(&log_));
  RawSocket s(server_->port());
  const std::string connect = R"({"method":"connect","params":[{}]})";
  s.send(bytes({5, 5, 5, 5, 5}) + connect + " \r\n" + connect + connect);
  const std::string answer = R"({"result":[0,"DataSnap",2]})";
  EXPECT_EQ(s.receive(5 + 3 * answer.size()), bytes({6, 0, 0, 0, 0}) + answer + answer + answer);
}

}  // namespace
}  // namespace zuzudid::datasnap::testing
