#pragma once
// The DataSnap TCP/IP server: listens, admits peers from the allowed networks, and serves
// their connections. A connection between calls costs no thread: it waits in the kernel (one
// event thread watches the listener and every waiting connection with epoll). When one turns
// readable it is handed to a pool of call threads, which runs its session until it is between
// calls again with nothing read ahead, and then puts it back. Threads: `readyThreads` are
// started with the server, more on demand up to `maxBusyCalls`; a readable connection past the
// bound waits for a free thread (its request is never dropped). Threads above the ready ones
// end after `idleThreadLifetime` without work.
//
// No peer can hold the server for the others: at most `maxConnections` connections are open
// and one address holds at most `maxConnectionsPerAddress` of them (more are closed at once);
// a new connection has `handshakeTimeout` to deliver its first complete request; a peer that
// stops in the middle of an exchange, or takes none of an answer, is dropped after
// `readTimeout`. A connection between calls may stay open as long as its client likes.
// Refused connections are logged once a minute per address, with their number.
//
//   auto methods = std::make_shared<datasnap::MethodTable>();
//   ... methods->publish<T>(...).method(...);
//   datasnap::Server server(methods, datasnap::ServerOptions::fromSettings(currentSettings()));
//   server.start();            // listening when it returns; throws std::system_error
//   ...
//   server.stop();             // stop accepting, let calls in flight finish, close the rest
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "datasnap/log.h"
#include "datasnap/log_throttle.h"
#include "datasnap/methods.h"
#include "datasnap/session.h"
#include "datasnap/socket.h"
#include "settings/settings.h"

namespace zuzudid::datasnap {

struct ServerOptions {
  std::string listenAddress = "0.0.0.0";  // numeric IPv4 or IPv6 address
  std::uint16_t port = 19541;             // 0: any free port (see Server::port())
  // Peers outside these networks are closed at once and logged. Empty: nobody is admitted.
  std::vector<NetworkRange> allowedNetworks;
  unsigned readyThreads = 10;
  // Open connections, idle ones included. start() lowers it to what the descriptor limit
  // leaves room for (after raising the soft limit to the hard one), and logs that it did.
  unsigned maxConnections = 4096;
  unsigned maxBusyCalls = 64;               // connections served at once: call threads
  unsigned maxConnectionsPerAddress = 256;  // connections held by one client address
  // From accept to the first complete request (the optional filter handshake included).
  std::chrono::milliseconds handshakeTimeout{10000};
  // How long a thread above the ready ones waits for work before it ends.
  std::chrono::milliseconds idleThreadLifetime{60000};
  // Refusals of one address are logged at most once per this interval, with their count.
  std::chrono::milliseconds refusalLogInterval{60000};
  // Time for the refusal log; tests move it forward by hand.
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::uint64_t maxValueBytes = 512ull * 1024 * 1024;  // one string value of a call
  std::size_t maxRequestBytes = 16 * 1024 * 1024;      // one request message
  std::size_t maxCommands = 4096;                      // open commands of one connection
  // How long a peer may keep the server waiting in the middle of an exchange (the rest of a
  // request, a part it was asked for, room for an answer) before its connection is dropped.
  // Between calls a connection may stay quiet for as long as the client likes.
  std::chrono::milliseconds readTimeout{60000};
  std::chrono::milliseconds shutdownGrace{30000};
  LogSink log;  // default: processLogSink()

  // Port, listen address, allowed networks, connection bounds (in all, busy and per address),
  // largest envelope (as the bound of one string value), handshake and read timeouts and the
  // shutdown grace from the settings.
  static ServerOptions fromSettings(const Settings& settings);
};

class Server {
 public:
  struct Stats {
    unsigned open = 0;                // connections open now, idle ones included
    unsigned threads = 0;             // call threads running (busy or waiting for work)
    unsigned busy = 0;                // connections being served: a call read, run, answered
    unsigned peakBusy = 0;            // most connections served at once
    unsigned queued = 0;              // readable connections waiting for a thread
    unsigned maxConnections = 0;      // the bound on open connections in force
    std::uint64_t accepted = 0;       // connections admitted
    std::uint64_t refused = 0;        // connections closed for their address (not allowed)
    std::uint64_t overLimit = 0;      // connections closed because their address held too many
    std::uint64_t full = 0;           // connections closed because maxConnections were open
    std::uint64_t retired = 0;        // threads ended after waiting idle
    std::uint64_t bytesReceived = 0;  // from every client since the start
    std::uint64_t bytesSent = 0;
    bool accepting = false;  // started and not stopping
  };

  Server(std::shared_ptr<const MethodTable> methods, ServerOptions options);
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; returns once connections are accepted. Throws std::system_error when
  // the address cannot be used (port taken, bad address).
  void start();
  // The port listened on (the one chosen by the system when options.port was 0).
  std::uint16_t port() const { return port_; }

  // Stops accepting, closes idle connections, lets calls in flight finish and answer (a client
  // still fetching the parts of an answer included), and after the grace period shuts down
  // what is left. Returns when every connection has closed and every thread has ended; true
  // when all connections closed within the grace period. A method that never returns keeps
  // its thread, and stop() waits for it.
  bool stop();

  Stats stats() const;

  // The bounds a running server can change for the connections still to come (a reload of the
  // settings): the allowed networks, the connections per address, the handshake and read
  // timeouts. Open connections keep theirs; the rest of options stays as started.
  void changeLimits(const ServerOptions& options);

 private:
  struct Connection;
  using Clock = std::chrono::steady_clock;

  void eventLoop();
  void acceptReady();  // accepts what the listener has
  bool acceptOne();    // false when the listener has nothing more for now
  void admit(Fd fd, const void* peer, unsigned length);
  void connectionReady(std::uint64_t id);
  void queueForAThread(Connection& connection);                 // a parked connection that has bytes; with mutex_ held
  std::vector<std::unique_ptr<Connection>> expireHandshakes();  // with mutex_ held
  int nextWait();                                               // epoll_wait's timeout, with mutex_ held
  void closeListener();                                         // with mutex_ held
  void wakeEventThread();
  void workerLoop(std::uint64_t id);
  void startWorker();  // with mutex_ held
  void reapRetired();  // with mutex_ held
  Session::Pause serve(Connection& connection);
  // Back to the epoll set after a call, or closed; with mutex_ held. Returns the connection
  // when it is to be closed (by the caller, without the lock).
  std::unique_ptr<Connection> park(Connection& connection, Session::Pause pause);
  std::unique_ptr<Connection> release(std::uint64_t id);  // out of the registry; with mutex_ held
  void close(std::unique_ptr<Connection> connection);     // without mutex_
  bool admitted(const void* address, unsigned length) const;
  // Logs a refusal through its throttle (with mutex_ held).
  void logRefusal(LogThrottle& throttle, const std::string& address, const std::string& reason);
  void logHeldRefusals();  // with mutex_ held
  std::chrono::steady_clock::time_point now() const { return options_.clock(); }

  std::shared_ptr<const MethodTable> methods_;
  ServerOptions options_;
  SessionConfig sessionConfig_;
  Fd listen_;
  Fd stopRead_;  // readable once stopping: ends the Idle waits of sessions
  Fd stopWrite_;
  Fd epoll_;
  Fd wake_;  // eventfd: the event thread looks at the state again
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable workReady_;  // queue_ grew or exiting
  std::condition_variable allClosed_;  // connections_ became empty
  // Every open connection by id. Ids are never reused: an event about a closed one is ignored.
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::deque<std::uint64_t> queue_;  // readable connections waiting for a thread
  // Parked connections still owing their first request, by deadline.
  std::set<std::pair<Clock::time_point, std::uint64_t>> handshakeDeadlines_;
  std::uint64_t nextConnectionId_ = 2;            // 0 and 1 mark the listener and the wake-up in epoll
  std::map<std::uint64_t, std::thread> workers_;  // running threads by id
  std::vector<std::thread> retired_;              // ended (or ending) threads, to be joined
  std::uint64_t nextWorkerId_ = 0;
  std::unordered_map<std::string, unsigned> perAddress_;  // open connections by address
  LogThrottle refusalLog_;                                // peers outside the allowed networks
  LogThrottle overLimitLog_;                              // addresses past their connection bound
  LogThrottle fullLog_;                                   // connections past maxConnections
  Clock::time_point listenerPausedUntil_{};               // after an accept failure
  bool listenerArmed_ = false;                            // in the epoll set
  std::thread eventThread_;
  std::atomic<std::uint64_t> bytesReceived_{0};  // counted by the connections, without the lock
  std::atomic<std::uint64_t> bytesSent_{0};
  unsigned busy_ = 0;
  Stats stats_;
  bool started_ = false;
  bool stopping_ = false;
  bool exiting_ = false;  // every connection closed: the threads end
  bool stopped_ = false;
};

}  // namespace zuzudid::datasnap
