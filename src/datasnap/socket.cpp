#include "datasnap/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>

#include "datasnap/errors.h"
#include "support/processor_share.h"

namespace zuzudid::datasnap {

void throwSystemError(const std::string& what) {
  int e = errno;
  throw std::system_error(e, std::generic_category(), what);
}

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline for poll(): -1 without a deadline, 0 once it has passed.
int pollTimeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
}

// Streams of this process whose thread is running rather than asleep in poll(). A read that
// owes bytes asks again for a few microseconds before sleeping only while a processor is left
// for the peer: spinning when every processor has work takes it from whoever would send.
std::atomic<int> runningStreams{0};

// Marks the calling thread as asleep for the life of the guard.
struct Asleep {
  Asleep() { runningStreams.fetch_sub(1, std::memory_order_relaxed); }
  ~Asleep() { runningStreams.fetch_add(1, std::memory_order_relaxed); }
  Asleep(const Asleep&) = delete;
  Asleep& operator=(const Asleep&) = delete;
};

}  // namespace

std::string describeTimeout(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  if (ms < 1000) return std::to_string(ms) + " ms";
  std::string s = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (s.back() == '0') s.pop_back();
  return s + " s";
}

SocketStream::SocketStream(int fd, int stopFd, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds handshakeTimeout)
    : fd_(fd), stopFd_(stopFd), timeout_(timeout), handshakeTimeout_(handshakeTimeout) {
  if (handshakeTimeout_ > std::chrono::milliseconds::zero()) handshakeDeadline_ = Clock::now() + handshakeTimeout_;
  runningStreams.fetch_add(1, std::memory_order_relaxed);
}

SocketStream::~SocketStream() {
  if (!parked_) runningStreams.fetch_sub(1, std::memory_order_relaxed);
}

void SocketStream::park() {
  if (parked_) return;
  parked_ = true;
  runningStreams.fetch_sub(1, std::memory_order_relaxed);
}

void SocketStream::unpark() {
  if (!parked_) return;
  parked_ = false;
  runningStreams.fetch_add(1, std::memory_order_relaxed);
}

std::string handshakeTimeoutMessage(std::chrono::milliseconds handshakeTimeout) {
  return "no complete request within " + describeTimeout(handshakeTimeout) + " of connecting";
}

std::size_t SocketStream::readSome(char* buffer, std::size_t n, Wait wait) {
  std::optional<Clock::time_point> deadline;
  if (wait == Wait::Expected && timeout_ > std::chrono::milliseconds::zero()) deadline = Clock::now() + timeout_;
  // A new connection has a fixed time for its first request, however it spends it.
  const bool handshake = handshakeDeadline_ && (!deadline || *handshakeDeadline_ <= *deadline);
  if (handshake) deadline = handshakeDeadline_;
  const bool stoppable = wait == Wait::Idle && stopFd_ >= 0;
  // Bytes already there are taken without waiting: in a value sent part by part the next part
  // has often arrived, and a poll first would double the system calls of every part.
  // When the peer owes bytes they usually come within microseconds (the next part of a value
  // right after its request): asking again for a few tens of microseconds before sleeping in
  // poll() spares the wake-up of an idle processor on every part. Only while a processor is
  // free: otherwise the spin would delay the very peer it waits for.
  if (wait != Wait::Idle && runningStreams.load(std::memory_order_relaxed) < support::availableProcessors()) {
    const auto spinUntil = Clock::now() + std::chrono::microseconds(50);
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, n, MSG_DONTWAIT);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) return 0;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
      if (Clock::now() >= spinUntil) break;
    }
  }
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int r = 0;
    {
      const Asleep asleep;
      r = ::poll(fds, stoppable ? 2 : 1, pollTimeout(deadline));
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (r == 0) {
      if (deadline && Clock::now() < *deadline) continue;
      if (handshake) throw ConnectionTimedOut(handshakeTimeoutMessage(handshakeTimeout_));
      throw ConnectionTimedOut("the peer sent nothing for " + describeTimeout(timeout_) +
                               " in the middle of an exchange");
    }
    // Data that has already arrived is still read: a stop ends only idle connections.
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (stoppable && (fds[1].revents & POLLIN)) return 0;
      continue;
    }
    ssize_t got = ::recv(fd_, buffer, n, MSG_DONTWAIT);
    if (got > 0) {
      if (received_ != nullptr) received_->fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
      return static_cast<std::size_t>(got);
    }
    if (got == 0) return 0;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return 0;  // reset by the peer or shut down: the stream has ended
  }
}

void SocketStream::sendAll(std::string_view bytes) {
  std::optional<Clock::time_point> deadline;
  auto restart = [&] {
    if (timeout_ > std::chrono::milliseconds::zero()) deadline = Clock::now() + timeout_;
  };
  restart();
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      if (sent_ != nullptr) sent_->fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      restart();  // the peer is reading: the limit counts from its last progress
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fd{fd_, POLLOUT, 0};
      int r = 0;
      {
        const Asleep asleep;
        r = ::poll(&fd, 1, pollTimeout(deadline));
      }
      if (r < 0 && errno != EINTR)
        throw ConnectionClosed(std::string("send failed: ") + std::generic_category().message(errno));
      if (r == 0 && deadline && Clock::now() >= *deadline)
        throw ConnectionTimedOut("the peer took none of the answer for " + describeTimeout(timeout_));
      continue;
    }
    throw ConnectionClosed(std::string("send failed: ") + std::generic_category().message(errno));
  }
}

void SocketStream::shutdownAndDrain() {
  ::shutdown(fd_, SHUT_WR);
  const auto limit = timeout_ > std::chrono::milliseconds::zero() ? timeout_ : std::chrono::milliseconds(60000);
  const Clock::time_point end = Clock::now() + limit;
  char sink[16384];
  for (;;) {
    std::optional<Clock::time_point> deadline = end;
    pollfd fd{fd_, POLLIN, 0};
    int r = ::poll(&fd, 1, pollTimeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t got = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    if (got == 0) return;
    if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
  }
}

std::string describeAddress(const void* address, unsigned length) {
  const auto* sa = static_cast<const sockaddr*>(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = static_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = static_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "unknown peer";
}

std::string describeHost(const void* address, unsigned length) {
  const auto* sa = static_cast<const sockaddr*>(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    inet_ntop(AF_INET, &static_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    return text;
  }
  if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const in6_addr& a = static_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    return text;
  }
  return {};
}

}  // namespace zuzudid::datasnap
