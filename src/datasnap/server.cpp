#include "datasnap/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <system_error>

#include "datasnap/descriptor_limit.h"
#include "datasnap/errors.h"
#include "datasnap/memory_policy.h"

namespace zuzudid::datasnap {

namespace {
constexpr const char* kNotAllowed = "address not in the allowed networks";
constexpr const char* kTooMany = "the address holds as many connections as it may (MAX_CONNECTIONS_PER_ADDRESS)";
constexpr const char* kFull = "the server holds as many connections as it may (MAX_CONNECTIONS)";
constexpr std::uint64_t kListenerKey = 0;
constexpr std::uint64_t kWakeKey = 1;
// Descriptors kept for what calls open beside their connection (documents, keys, modules).
constexpr unsigned kReservedDescriptors = 64;
constexpr unsigned kReservedPerBusyCall = 4;
constexpr std::uint32_t kConnectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

// Bytes the peer has sent that no read has taken yet.
bool bytesWaiting(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}
}  // namespace

// One open connection. Its stream and session are touched only by the thread serving it
// (state Busy); the rest under the server's mutex.
struct Server::Connection {
  enum class State { Parked, Queued, Busy };
  std::uint64_t id = 0;
  Fd fd;
  std::string peer;     // "address:port"
  std::string address;  // the address alone: the key of the per-address bound
  std::unique_ptr<SocketStream> stream;
  std::unique_ptr<Session> session;  // lives as long as the connection, across calls
  State state = State::Parked;
  bool held = false;  // parked while its client fetches the parts of an answer: a call in flight
  std::optional<Clock::time_point> deadline;  // in handshakeDeadlines_ while parked
};

ServerOptions ServerOptions::fromSettings(const Settings& settings) {
  ServerOptions o;
  if (!settings.listenAddress.empty()) o.listenAddress = settings.listenAddress;
  o.port = settings.port;
  o.allowedNetworks = settings.allowedNetworks;
  if (settings.maxConnections > 0) o.maxConnections = settings.maxConnections;
  if (settings.maxBusyCalls > 0) o.maxBusyCalls = settings.maxBusyCalls;
  if (settings.maxConnectionsPerAddress > 0) o.maxConnectionsPerAddress = settings.maxConnectionsPerAddress;
  if (settings.handshakeTimeoutSeconds > 0) o.handshakeTimeout = std::chrono::seconds(settings.handshakeTimeoutSeconds);
  if (settings.maxEnvelopeBytes > 0) o.maxValueBytes = settings.maxEnvelopeBytes;
  if (settings.readTimeoutSeconds > 0) o.readTimeout = std::chrono::seconds(settings.readTimeoutSeconds);
  o.shutdownGrace = std::chrono::seconds(settings.shutdownGraceSeconds);
  return o;
}

Server::Server(std::shared_ptr<const MethodTable> methods, ServerOptions options)
    : methods_(std::move(methods)),
      options_(std::move(options)),
      refusalLog_(options_.refusalLogInterval),
      overLimitLog_(options_.refusalLogInterval),
      fullLog_(options_.refusalLogInterval) {
  if (!options_.log) options_.log = processLogSink();
  keepLargeBlocksOutOfThePools();
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  if (options_.maxConnections == 0) options_.maxConnections = 1;
  if (options_.maxBusyCalls == 0) options_.maxBusyCalls = 1;
  if (options_.maxConnectionsPerAddress == 0) options_.maxConnectionsPerAddress = 1;
  sessionConfig_.methods = methods_.get();
  sessionConfig_.maxValueBytes = options_.maxValueBytes;
  sessionConfig_.maxRequestBytes = options_.maxRequestBytes;
  sessionConfig_.maxCommands = options_.maxCommands;
  sessionConfig_.log = options_.log;
}

Server::~Server() { stop(); }

void Server::start() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(options_.port);
  int rc = ::getaddrinfo(options_.listenAddress.c_str(), service.c_str(), &hints, &found);
  if (rc != 0)
    throw std::system_error(EINVAL, std::generic_category(),
                            "listen address '" + options_.listenAddress + "': " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  std::string where = options_.listenAddress + " port " + service;

  // Every open connection holds a descriptor: the bound must fit in the process's limit.
  const ConnectionRoom room =
      roomForConnections(options_.maxConnections, kReservedDescriptors + kReservedPerBusyCall * options_.maxBusyCalls);
  if (!room.raiseError.empty()) options_.log(LogLevel::Warning, "raising the descriptor limit: " + room.raiseError);
  if (room.clamped)
    options_.log(LogLevel::Warning, "MAX_CONNECTIONS lowered from " + std::to_string(options_.maxConnections) + " to " +
                                        std::to_string(room.connections) + ": the process may open " +
                                        std::to_string(room.descriptorLimit) +
                                        " descriptors (raise LimitNOFILE of the service for more)");
  options_.maxConnections = room.connections;

  Fd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol));
  if (!fd) throwSystemError("socket for " + where);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) throwSystemError("bind to " + where);
  if (::listen(fd.get(), SOMAXCONN) != 0) throwSystemError("listen on " + where);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throwSystemError("pipe");
  stopRead_.reset(pipeFds[0]);
  stopWrite_.reset(pipeFds[1]);
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) throwSystemError("epoll_create1");
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) throwSystemError("eventfd");
  epoll_event listenEvent{};
  listenEvent.events = EPOLLIN;
  listenEvent.data.u64 = kListenerKey;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &listenEvent) != 0) throwSystemError("epoll_ctl (listener)");
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.u64 = kWakeKey;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &wakeEvent) != 0) throwSystemError("epoll_ctl (wake-up)");
  listen_ = std::move(fd);
  listenerArmed_ = true;

  unsigned ready = std::min(options_.readyThreads, options_.maxBusyCalls);
  for (unsigned i = 0; i < ready; ++i) startWorker();
  started_ = true;
  eventThread_ = std::thread(&Server::eventLoop, this);
  options_.log(LogLevel::Info, "listening on " + options_.listenAddress + " port " + std::to_string(port_));
}

void Server::changeLimits(const ServerOptions& options) {
  std::lock_guard lock(mutex_);
  options_.allowedNetworks = options.allowedNetworks;
  options_.maxConnectionsPerAddress = std::max(1u, options.maxConnectionsPerAddress);
  options_.handshakeTimeout = options.handshakeTimeout;
  options_.readTimeout = options.readTimeout;
}

bool Server::admitted(const void* address, unsigned length) const {
  const auto* sa = static_cast<const sockaddr*>(address);
  std::lock_guard lock(mutex_);
  for (const NetworkRange& range : options_.allowedNetworks) {
    if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
      const auto* in = static_cast<const sockaddr_in*>(address);
      if (range.contains(reinterpret_cast<const unsigned char*>(&in->sin_addr), false)) return true;
    } else if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
      const auto* in6 = static_cast<const sockaddr_in6*>(address);
      if (range.contains(reinterpret_cast<const unsigned char*>(&in6->sin6_addr), true)) return true;
    }
  }
  return false;
}

void Server::wakeEventThread() {
  const std::uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) < 0) {
    // The counter is already non-zero (EAGAIN): the event thread wakes all the same.
  }
}

void Server::eventLoop() {
  epoll_event events[64];
  for (;;) {
    int wait = -1;
    std::vector<std::unique_ptr<Connection>> expired;
    try {
      std::lock_guard lock(mutex_);
      if (exiting_) return;
      if (stopping_) closeListener();
      if (listen_ && !listenerArmed_ && Clock::now() >= listenerPausedUntil_) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenerKey;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listen_.get(), &ev) == 0) listenerArmed_ = true;
      }
      reapRetired();
      expired = expireHandshakes();
      // Refusals held back by the log throttle are reported even when the refused peer goes quiet.
      logHeldRefusals();
      wait = nextWait();
    } catch (const std::exception& e) {
      options_.log(LogLevel::Error, std::string("connection events: ") + e.what());
      wait = 100;
    }
    for (auto& connection : expired) close(std::move(connection));
    const int n = ::epoll_wait(epoll_.get(), events, static_cast<int>(std::size(events)), wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      options_.log(LogLevel::Error, std::string("epoll_wait: ") + std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = events[i].data.u64;
      try {
        if (key == kListenerKey) {
          acceptReady();
        } else if (key == kWakeKey) {
          std::uint64_t count = 0;
          if (::read(wake_.get(), &count, sizeof count) < 0) {
            // Nothing to read: another read took the count first.
          }
        } else {
          connectionReady(key);
        }
      } catch (const std::exception& e) {
        // Out of memory or threads: the listener stays up; a connection waits for a thread
        // that exists.
        options_.log(LogLevel::Error, std::string("connection events: ") + e.what());
      }
    }
  }
}

void Server::closeListener() {
  if (!listen_) return;
  // Closing takes the descriptor out of the epoll set; new connections are refused by the system.
  listen_.reset();
  listenerArmed_ = false;
}

int Server::nextWait() {
  const Clock::time_point t = Clock::now();
  long long wait = -1;
  auto until = [&](Clock::time_point when) {
    const long long ms = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(when - t).count());
    wait = wait < 0 ? ms : std::min(wait, ms);
  };
  if (!handshakeDeadlines_.empty()) until(handshakeDeadlines_.begin()->first);
  if (listen_ && !listenerArmed_) until(listenerPausedUntil_);
  if (refusalLog_.pending() || overLimitLog_.pending() || fullLog_.pending()) until(t + std::chrono::seconds(1));
  return static_cast<int>(std::min<long long>(wait, 60 * 60 * 1000));
}

std::vector<std::unique_ptr<Server::Connection>> Server::expireHandshakes() {
  std::vector<std::unique_ptr<Connection>> expired;
  const Clock::time_point t = Clock::now();
  while (!handshakeDeadlines_.empty() && handshakeDeadlines_.begin()->first <= t) {
    const std::uint64_t id = handshakeDeadlines_.begin()->second;
    handshakeDeadlines_.erase(handshakeDeadlines_.begin());
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second->state != Connection::State::Parked) continue;
    it->second->deadline.reset();
    // The same line as for a connection that times out while a thread reads it.
    options_.log(LogLevel::Warning, it->second->peer + ": " +
                                        handshakeTimeoutMessage(it->second->stream->handshakeTimeout()) +
                                        "; connection dropped");
    expired.push_back(release(id));
  }
  return expired;
}

void Server::startWorker() {
  std::uint64_t id = nextWorkerId_++;
  workers_.emplace(id, std::thread(&Server::workerLoop, this, id));
  stats_.threads = static_cast<unsigned>(workers_.size());
}

void Server::reapRetired() {
  // A retired thread has left the lock for good and is only returning: joining is quick.
  for (std::thread& t : retired_) t.join();
  retired_.clear();
}

void Server::logRefusal(LogThrottle& throttle, const std::string& address, const std::string& reason) {
  if (auto count = throttle.note(address, now())) {
    std::string line = "connection from " + address + " refused: " + reason;
    if (*count > 1) line += " (" + std::to_string(*count) + " times since the last line about this address)";
    options_.log(LogLevel::Warning, line);
  }
}

void Server::logHeldRefusals() {
  auto report = [this](LogThrottle& throttle, const char* reason) {
    for (const auto& [address, count] : throttle.due(now()))
      options_.log(LogLevel::Warning, "connection from " + address + " refused: " + reason + " (" +
                                          std::to_string(count) + " times since the last line about this address)");
  };
  report(refusalLog_, kNotAllowed);
  report(overLimitLog_, kTooMany);
  report(fullLog_, kFull);
}

void Server::acceptReady() {
  // A burst is taken a slice at a time, so that the connections already open keep their turn.
  for (int i = 0; i < 64; ++i)
    if (!acceptOne()) return;
}

bool Server::acceptOne() {
  if (!listen_) return false;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  Fd fd(::accept4(listen_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
  if (!fd) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno == EINTR || errno == ECONNABORTED) return true;
    options_.log(LogLevel::Error, std::string("accept: ") + std::strerror(errno));
    // Out of descriptors or memory: the listener rests a little before it is tried again.
    std::lock_guard lock(mutex_);
    if (listenerArmed_ && ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listen_.get(), nullptr) == 0) {
      listenerArmed_ = false;
      listenerPausedUntil_ = Clock::now() + std::chrono::milliseconds(100);
    }
    return false;
  }
  admit(std::move(fd), &peer, len);
  return true;
}

void Server::admit(Fd fd, const void* peerAddress, unsigned length) {
  std::string address = describeHost(peerAddress, length);
  if (!admitted(peerAddress, length)) {
    fd.reset();
    std::lock_guard lock(mutex_);
    ++stats_.refused;
    logRefusal(refusalLog_, address, kNotAllowed);
    return;
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  std::chrono::milliseconds readTimeout{}, handshakeTimeout{};
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    readTimeout = options_.readTimeout;
    handshakeTimeout = options_.handshakeTimeout;
    // One address cannot take the places of the others, nor all of them the server's
    // descriptors: past either bound a connection is closed here.
    auto held = perAddress_.find(address);
    if (held != perAddress_.end() && held->second >= options_.maxConnectionsPerAddress) {
      fd.reset();
      ++stats_.overLimit;
      logRefusal(overLimitLog_, address, kTooMany);
      return;
    }
    if (connections_.size() >= options_.maxConnections) {
      fd.reset();
      ++stats_.full;
      logRefusal(fullLog_, address, kFull);
      return;
    }
  }
  auto connection = std::make_unique<Connection>();
  connection->peer = describeAddress(peerAddress, length);
  connection->address = std::move(address);
  connection->stream = std::make_unique<SocketStream>(fd.get(), stopRead_.get(), readTimeout, handshakeTimeout);
  connection->stream->countInto(&bytesReceived_, &bytesSent_);
  connection->stream->park();
  SocketStream* stream = connection->stream.get();
  connection->session = std::make_unique<Session>(
      *stream, [stream](std::string_view bytes) { stream->sendAll(bytes); }, sessionConfig_, connection->peer,
      connection->address);
  connection->fd = std::move(fd);
  const std::string peer = connection->peer;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    connection->id = nextConnectionId_++;
    epoll_event ev{};
    ev.events = kConnectionEvents;
    ev.data.u64 = connection->id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection->fd.get(), &ev) != 0)
      throwSystemError("epoll_ctl (connection from " + peer + ")");
    // Until its first request a connection has its handshake time, also while it waits here.
    if (auto deadline = connection->stream->handshakeDeadline()) {
      connection->deadline = deadline;
      handshakeDeadlines_.insert({*deadline, connection->id});
    }
    ++perAddress_[connection->address];
    ++stats_.accepted;
    connections_.emplace(connection->id, std::move(connection));
  }
  options_.log(LogLevel::Info, "connection from " + peer);
}

void Server::connectionReady(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second->state != Connection::State::Parked) return;
  queueForAThread(*it->second);
}

void Server::queueForAThread(Connection& c) {
  const std::uint64_t id = c.id;
  if (c.deadline) handshakeDeadlines_.erase({*c.deadline, id});
  c.deadline.reset();
  c.state = Connection::State::Queued;
  queue_.push_back(id);
  workReady_.notify_one();
  // A thread per readable connection up to the bound; past it (or should the system refuse a
  // thread) the connection waits for one of those that exist.
  while (workers_.size() < busy_ + queue_.size() && workers_.size() < options_.maxBusyCalls) startWorker();
}

void Server::workerLoop(std::uint64_t id) {
  for (;;) {
    Connection* next = nullptr;
    {
      std::unique_lock lock(mutex_);
      auto workOrExit = [this] { return exiting_ || !queue_.empty(); };
      if (!workReady_.wait_for(lock, options_.idleThreadLifetime, workOrExit)) {
        // Idle for the whole lifetime: a thread above the ready ones ends. Its handle goes to
        // the retired list, joined by the event thread or by stop().
        if (workers_.size() <= options_.readyThreads) continue;
        auto self = workers_.find(id);
        retired_.push_back(std::move(self->second));
        workers_.erase(self);
        stats_.threads = static_cast<unsigned>(workers_.size());
        ++stats_.retired;
        wakeEventThread();
        return;
      }
      if (queue_.empty()) return;  // exiting
      auto it = connections_.find(queue_.front());
      queue_.pop_front();
      if (it == connections_.end()) continue;
      next = it->second.get();
      next->state = Connection::State::Busy;
      ++busy_;
      stats_.peakBusy = std::max(stats_.peakBusy, busy_);
    }
    const Session::Pause pause = serve(*next);
    std::unique_ptr<Connection> done;
    {
      std::lock_guard lock(mutex_);
      --busy_;
      done = park(*next, pause);
    }
    if (done) close(std::move(done));
  }
}

Session::Pause Server::serve(Connection& connection) {
  connection.stream->unpark();
  Session::Pause pause = Session::Pause::Ended;
  bool drain = false;
  try {
    pause = connection.session->serve();
    drain = pause == Session::Pause::Ended && connection.session->answeredBeforeEnd();
  } catch (const std::exception& e) {
    options_.log(LogLevel::Error, connection.peer + ": " + e.what());
  } catch (...) {
    options_.log(LogLevel::Error, connection.peer + ": connection ended by an unknown error");
  }
  // The last answer is an error about a request the peer may still be sending: let the answer
  // reach it instead of resetting the connection under it.
  if (drain) connection.stream->shutdownAndDrain();
  connection.stream->park();
  return pause;
}

std::unique_ptr<Server::Connection> Server::park(Connection& connection, Session::Pause pause) {
  if (pause == Session::Pause::Ended) return release(connection.id);
  connection.held = pause == Session::Pause::Held;
  // A stopping server closes a connection once it is between calls, unless the next request
  // has already arrived.
  if (stopping_ && pause == Session::Pause::Idle) {
    if (!bytesWaiting(connection.fd.get())) return release(connection.id);
    queueForAThread(connection);
    return nullptr;
  }
  connection.state = Connection::State::Parked;
  if (auto deadline = connection.stream->handshakeDeadline()) {
    connection.deadline = deadline;
    handshakeDeadlines_.insert({*deadline, connection.id});
    wakeEventThread();  // its wait may end sooner now
  }
  epoll_event ev{};
  ev.events = kConnectionEvents;
  ev.data.u64 = connection.id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection.fd.get(), &ev) != 0) {
    options_.log(LogLevel::Error, connection.peer + ": epoll_ctl: " + std::strerror(errno));
    return release(connection.id);
  }
  return nullptr;
}

std::unique_ptr<Server::Connection> Server::release(std::uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return nullptr;
  std::unique_ptr<Connection> connection = std::move(it->second);
  connections_.erase(it);
  if (connection->deadline) handshakeDeadlines_.erase({*connection->deadline, id});
  auto held = perAddress_.find(connection->address);
  if (held != perAddress_.end() && --held->second == 0) perAddress_.erase(held);
  if (connections_.empty()) allClosed_.notify_all();
  return connection;
}

void Server::close(std::unique_ptr<Connection> connection) {
  if (!connection) return;
  // Out of the registry already, so a forced shutdown never touches a number the system has
  // handed out again. The session goes first: it refers to the stream.
  const std::string peer = std::move(connection->peer);
  connection.reset();
  options_.log(LogLevel::Info, "connection from " + peer + " closed");
}

bool Server::stop() {
  std::unique_lock lock(mutex_);
  if (!started_ || stopped_) return true;
  stopped_ = true;
  stopping_ = true;
  char byte = 1;
  if (::write(stopWrite_.get(), &byte, 1) < 0) {
    // The pipe is ours and empty; a failure here leaves only the forced shutdown below.
  }
  wakeEventThread();  // closes the listener
  // Connections between calls are closed now; those in a call (reading, running, answering,
  // or waiting while their client fetches the parts of an answer) go once it is over.
  std::vector<std::unique_ptr<Connection>> idle;
  std::vector<std::uint64_t> idleIds;
  for (const auto& [id, c] : connections_) {
    if (c->state != Connection::State::Parked || c->held) continue;
    // A request that has already arrived is still served (the connection closes after it).
    if (bytesWaiting(c->fd.get()))
      queueForAThread(*c);
    else
      idleIds.push_back(id);
  }
  for (std::uint64_t id : idleIds) idle.push_back(release(id));
  lock.unlock();
  for (auto& connection : idle) close(std::move(connection));
  lock.lock();
  const bool inTime = allClosed_.wait_for(lock, options_.shutdownGrace, [this] { return connections_.empty(); });
  if (!inTime) {
    options_.log(LogLevel::Warning,
                 "grace period over: closing " + std::to_string(connections_.size()) + " connection(s)");
    // Their reads and writes fail, a waiting one turns readable: each ends with its thread.
    for (const auto& [id, c] : connections_) ::shutdown(c->fd.get(), SHUT_RDWR);
    allClosed_.wait(lock, [this] { return connections_.empty(); });
  }
  exiting_ = true;
  workReady_.notify_all();
  wakeEventThread();
  lock.unlock();
  if (eventThread_.joinable()) eventThread_.join();
  // No thread starts or retires any more: the event thread has ended and the workers see exiting_.
  for (auto& [id, t] : workers_) t.join();
  for (std::thread& t : retired_) t.join();
  listen_.reset();
  options_.log(LogLevel::Info, "stopped");
  return inTime;
}

Server::Stats Server::stats() const {
  std::lock_guard lock(mutex_);
  Stats s = stats_;
  s.open = static_cast<unsigned>(connections_.size());
  s.busy = busy_;
  s.queued = static_cast<unsigned>(queue_.size());
  s.maxConnections = options_.maxConnections;
  s.bytesReceived = bytesReceived_.load(std::memory_order_relaxed);
  s.bytesSent = bytesSent_.load(std::memory_order_relaxed);
  s.accepting = started_ && !stopping_;
  return s;
}

}  // namespace zuzudid::datasnap
