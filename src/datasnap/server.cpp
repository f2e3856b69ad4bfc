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

namespace zuzudid::datasnap {

ServerOptions ServerOptions::fromSettings(const Settings& settings) {
  ServerOptions o;
  if (!settings.listenAddress.empty()) o.listenAddress = settings.listenAddress;
  o.port = settings.port;
  o.allowedNetworks = settings.allowedNetworks;
  if (settings.maxConnections > 0) o.maxConnections = settings.maxConnections;
  if (settings.maxEnvelopeBytes > 0) o.maxValueBytes = settings.maxEnvelopeBytes;
  if (settings.readTimeoutSeconds > 0) o.readTimeout = std::chrono::seconds(settings.readTimeoutSeconds);
  o.shutdownGrace = std::chrono::seconds(settings.shutdownGraceSeconds);
  return o;
}

Server::Server(std::shared_ptr<const MethodTable> methods, ServerOptions options)
    : methods_(std::move(methods)), options_(std::move(options)) {
  if (!options_.log) options_.log = processLogSink();
  if (options_.maxConnections == 0) options_.maxConnections = 1;
  sessionConfig_.methods = methods_.get();
  sessionConfig_.maxValueBytes = options_.maxValueBytes;
  sessionConfig_.maxRequestBytes = options_.maxRequestBytes;
  sessionConfig_.maxCommands = options_.maxCommands;
  sessionConfig_.log = options_.log;
  sessionConfig_.exceptionNamer = options_.exceptionNamer;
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
  for (unsigned i = 0; i < ready; ++i) workers_.emplace_back(&Server::workerLoop, this);
  stats_.threads = static_cast<unsigned>(workers_.size());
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

bool Server::acceptOne() {
  {
    // Take a connection only when a thread can serve it; the others wait in the listen queue.
    std::unique_lock lock(mutex_);
    slotFree_.wait(lock, [this] { return stopping_ || busy_ + queue_.size() < options_.maxConnections; });
    if (stopping_) return false;
  }
  pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) {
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
  std::string peerText = describeAddress(&peer, len);
  if (!admitted(&peer, len)) {
    fd.reset();
    options_.log(LogLevel::Warning, "connection from " + peerText + " refused: address not in the allowed networks");
    std::lock_guard lock(mutex_);
    ++stats_.refused;
    return true;
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  std::lock_guard lock(mutex_);
  ++stats_.accepted;
  queue_.push_back({std::move(fd), std::move(peerText)});
  workReady_.notify_one();
  // One thread per connection: start one when all are taken. Should the system refuse a
  // thread, the connection waits for one of those that exist.
  while (workers_.size() < busy_ + queue_.size() && workers_.size() < options_.maxConnections) {
    workers_.emplace_back(&Server::workerLoop, this);
    stats_.threads = static_cast<unsigned>(workers_.size());
  }
  return true;
}

void Server::workerLoop() {
  for (;;) {
    Pending next;
    {
      std::unique_lock lock(mutex_);
      workReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      stats_.peakBusy = std::max(stats_.peakBusy, busy_);
      active_.insert(next.fd.get());
    }
    serve(std::move(next.fd), next.peer);
    {
      std::lock_guard lock(mutex_);
      --busy_;
      if (busy_ == 0) allIdle_.notify_all();
      slotFree_.notify_one();
    }
  }
}

void Server::serve(Fd fd, const std::string& peer) {
  options_.log(LogLevel::Info, "connection from " + peer);
  SocketStream stream(fd.get(), stopRead_.get(), options_.readTimeout);
  try {
    Session session(stream, [&stream](std::string_view bytes) { stream.sendAll(bytes); },
                    sessionConfig_, peer);
    session.run();
  } catch (const std::exception& e) {
    options_.log(LogLevel::Error, peer + ": " + e.what());
  } catch (...) {
    options_.log(LogLevel::Error, peer + ": connection ended by an unknown error");
  }
  {
    // Leave the registry before the descriptor is closed, so a forced shutdown never
    // touches a number the system has handed out again.
    std::lock_guard lock(mutex_);
    active_.erase(fd.get());
  }
  fd.reset();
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
  for (std::thread& t : workers_) t.join();
  listen_.reset();
  options_.log(LogLevel::Info, "stopped");
  return inTime;
}

Server::Stats Server::stats() const {
  std::lock_guard lock(mutex_);
  Stats s = stats_;
  s.busy = busy_;
  return s;
}

}  // namespace zuzudid::datasnap
