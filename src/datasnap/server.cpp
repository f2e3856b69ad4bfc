#include "datasnap/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "datasnap/errors.h"
#include "datasnap/memory_policy.h"

namespace zuzudid::datasnap {

namespace {
constexpr const char* kNotAllowed = "address not in the allowed networks";
constexpr const char* kTooMany = "the address holds as many connections as it may (MAX_CONNECTIONS_PER_ADDRESS)";
}  // namespace

ServerOptions ServerOptions::fromSettings(const Settings& settings) {
  ServerOptions o;
  if (!settings.listenAddress.empty()) o.listenAddress = settings.listenAddress;
  o.port = settings.port;
  o.allowedNetworks = settings.allowedNetworks;
  if (settings.maxConnections > 0) o.maxConnections = settings.maxConnections;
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
      overLimitLog_(options_.refusalLogInterval) {
  if (!options_.log) options_.log = processLogSink();
  keepLargeBlocksOutOfThePools();
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  if (options_.maxConnections == 0) options_.maxConnections = 1;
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

  Fd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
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
  listen_ = std::move(fd);

  unsigned ready = std::min(options_.readyThreads, options_.maxConnections);
  for (unsigned i = 0; i < ready; ++i) startWorker();
  started_ = true;
  acceptThread_ = std::thread(&Server::acceptLoop, this);
  options_.log(LogLevel::Info, "listening on " + options_.listenAddress + " port " + std::to_string(port_));
}

bool Server::admitted(const void* address, unsigned length) const {
  const auto* sa = static_cast<const sockaddr*>(address);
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

void Server::acceptLoop() {
  for (;;) {
    try {
      if (!acceptOne()) return;
    } catch (const std::exception& e) {
      // Out of memory or threads: the listener stays up, and the connection (if one was taken)
      // is closed or waits for a thread that exists.
      options_.log(LogLevel::Error, std::string("accepting a connection: ") + e.what());
      pollfd stop{stopRead_.get(), POLLIN, 0};
      if (::poll(&stop, 1, 100) > 0) return;
    }
  }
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
}

bool Server::acceptOne() {
  int wait = -1;
  {
    // Take a connection only when a thread can serve it; the others wait in the listen queue.
    std::unique_lock lock(mutex_);
    slotFree_.wait(lock, [this] { return stopping_ || busy_ + queue_.size() < options_.maxConnections; });
    if (stopping_) return false;
    reapRetired();
    // Refusals held back by the log throttle are reported even when the refused peer goes quiet.
    logHeldRefusals();
    if (refusalLog_.pending() || overLimitLog_.pending()) wait = 1000;
  }
  pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
  if (::poll(fds, 2, wait) < 0) {
    if (errno == EINTR) return true;
    options_.log(LogLevel::Error, std::string("poll on the listening socket: ") + std::strerror(errno));
    return false;
  }
  if (fds[1].revents & POLLIN) return false;
  if (!(fds[0].revents & POLLIN)) return true;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  Fd fd(::accept4(listen_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
  if (!fd) {
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) return true;
    options_.log(LogLevel::Error, std::string("accept: ") + std::strerror(errno));
    // Out of descriptors or memory: wait a little (or for the stop) before trying again.
    pollfd stop{stopRead_.get(), POLLIN, 0};
    ::poll(&stop, 1, 100);
    return true;
  }
  std::string address = describeHost(&peer, len);
  if (!admitted(&peer, len)) {
    fd.reset();
    std::lock_guard lock(mutex_);
    ++stats_.refused;
    logRefusal(refusalLog_, address, kNotAllowed);
    return true;
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  // One address cannot take the slots of the others: past its bound a connection is closed
  // here, before it is queued for a thread.
  auto held = perAddress_.find(address);
  if (held != perAddress_.end() && held->second >= options_.maxConnectionsPerAddress) {
    fd.reset();
    ++stats_.overLimit;
    logRefusal(overLimitLog_, address, kTooMany);
    return true;
  }
  ++perAddress_[address];
  ++stats_.accepted;
  queue_.push_back({std::move(fd), describeAddress(&peer, len), std::move(address)});
  workReady_.notify_one();
  // One thread per connection: start one when all are taken. Should the system refuse a
  // thread, the connection waits for one of those that exist.
  while (workers_.size() < busy_ + queue_.size() && workers_.size() < options_.maxConnections) startWorker();
  return true;
}

void Server::workerLoop(std::uint64_t id) {
  for (;;) {
    Pending next;
    {
      std::unique_lock lock(mutex_);
      auto workOrStop = [this] { return stopping_ || !queue_.empty(); };
      if (!workReady_.wait_for(lock, options_.idleThreadLifetime, workOrStop)) {
        // Idle for the whole lifetime: a thread above the ready ones ends. Its handle goes to
        // the retired list, joined by the acceptor or by stop().
        if (workers_.size() <= options_.readyThreads) continue;
        auto self = workers_.find(id);
        retired_.push_back(std::move(self->second));
        workers_.erase(self);
        stats_.threads = static_cast<unsigned>(workers_.size());
        ++stats_.retired;
        return;
      }
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      stats_.peakBusy = std::max(stats_.peakBusy, busy_);
      active_.insert(next.fd.get());
    }
    serve(next);
    {
      std::lock_guard lock(mutex_);
      --busy_;
      auto held = perAddress_.find(next.address);
      if (held != perAddress_.end() && --held->second == 0) perAddress_.erase(held);
      if (busy_ == 0) allIdle_.notify_all();
      slotFree_.notify_one();
    }
  }
}

void Server::serve(Pending& connection) {
  const std::string& peer = connection.peer;
  options_.log(LogLevel::Info, "connection from " + peer);
  SocketStream stream(connection.fd.get(), stopRead_.get(), options_.readTimeout, options_.handshakeTimeout);
  stream.countInto(&bytesReceived_, &bytesSent_);
  bool drain = false;
  try {
    Session session(
        stream, [&stream](std::string_view bytes) { stream.sendAll(bytes); }, sessionConfig_, peer, connection.address);
    session.run();
    drain = session.answeredBeforeEnd();
  } catch (const std::exception& e) {
    options_.log(LogLevel::Error, peer + ": " + e.what());
  } catch (...) {
    options_.log(LogLevel::Error, peer + ": connection ended by an unknown error");
  }
  // The last answer is an error about a request the peer may still be sending: let the answer
  // reach it instead of resetting the connection under it.
  if (drain) stream.shutdownAndDrain();
  {
    // Leave the registry before the descriptor is closed, so a forced shutdown never
    // touches a number the system has handed out again.
    std::lock_guard lock(mutex_);
    active_.erase(connection.fd.get());
  }
  connection.fd.reset();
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
  slotFree_.notify_all();
  workReady_.notify_all();
  queue_.clear();  // accepted but not yet served: closed unanswered
  bool inTime = allIdle_.wait_for(lock, options_.shutdownGrace, [this] { return busy_ == 0; });
  if (!inTime) {
    options_.log(LogLevel::Warning, "grace period over: closing " + std::to_string(busy_) + " connection(s)");
    for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
  }
  lock.unlock();
  if (acceptThread_.joinable()) acceptThread_.join();
  // No thread starts or retires any more: the acceptor has ended and the workers see stopping_.
  for (auto& [id, t] : workers_) t.join();
  for (std::thread& t : retired_) t.join();
  listen_.reset();
  options_.log(LogLevel::Info, "stopped");
  return inTime;
}

Server::Stats Server::stats() const {
  std::lock_guard lock(mutex_);
  Stats s = stats_;
  s.busy = busy_;
  s.queued = static_cast<unsigned>(queue_.size());
  s.bytesReceived = bytesReceived_.load(std::memory_order_relaxed);
  s.bytesSent = bytesSent_.load(std::memory_order_relaxed);
  s.accepting = started_ && !stopping_;
  return s;
}

}  // namespace zuzudid::datasnap
