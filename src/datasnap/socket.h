#pragma once
// POSIX socket pieces of the server: an owned descriptor and a connected socket that serves
// as the byte source of a session. The thread serving a connection blocks in its reads; a stop
// pipe wakes a connection that waits between two calls, and a timeout ends a read or write
// that the peer leaves hanging in the middle of an exchange.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datasnap/stream_reader.h"
#include "support/file_descriptor.h"

namespace zuzudid::datasnap {

// The server's descriptors (sockets, the stop pipe).
using Fd = support::FileDescriptor;

// Throws std::system_error with the call's name and errno text.
[[noreturn]] void throwSystemError(const std::string& what);

class SocketStream : public ByteSource {
 public:
  // stopFd: readable once the server stops (-1: none). timeout: the longest an Expected read,
  // or a write, waits for the peer (zero: no limit). handshakeTimeout: how long from now the
  // peer has to deliver its first complete request, whatever kind of read waits for it (zero:
  // no limit).
  SocketStream(int fd, int stopFd, std::chrono::milliseconds timeout = std::chrono::milliseconds::zero(),
               std::chrono::milliseconds handshakeTimeout = std::chrono::milliseconds::zero());
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  // Idle and Held reads wait as long as it takes (an Idle one ends when stopFd turns
  // readable); an Expected read throws ConnectionTimedOut after the timeout. Until
  // handshakeDone(), every read also ends with ConnectionTimedOut at the handshake deadline.
  std::size_t readSome(char* buffer, std::size_t n, Wait wait) override;
  void handshakeDone() override { handshakeDeadline_.reset(); }
  // When the first complete request is due; none once it has arrived (or without a limit).
  std::optional<std::chrono::steady_clock::time_point> handshakeDeadline() const { return handshakeDeadline_; }
  std::chrono::milliseconds handshakeTimeout() const { return handshakeTimeout_; }
  // No thread serves the stream until unpark(): a server that waits for many connections in
  // one place parks those between calls. A stream counts as running from its construction.
  void park();
  void unpark();
  // Writes everything, or throws ConnectionClosed (ConnectionTimedOut when the peer takes no
  // byte for the timeout).
  void sendAll(std::string_view bytes);
  std::chrono::milliseconds timeout() const { return timeout_; }
  // Adds every byte read and sent from now on to these counters (either may be null).
  void countInto(std::atomic<std::uint64_t>* received, std::atomic<std::uint64_t>* sent) {
    received_ = received;
    sent_ = sent;
  }

  // Ends a connection whose last answer is an error the peer may still be sending into: our
  // side is shut down (the answer and the end of stream go out), and what the peer still sends
  // is read and dropped until it closes or the timeout has passed. Closing with unread bytes would reset the connection
  // and could destroy the answer before the peer reads it.
  void shutdownAndDrain();

 private:
  int fd_;
  int stopFd_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds handshakeTimeout_;
  std::optional<std::chrono::steady_clock::time_point> handshakeDeadline_;
  std::atomic<std::uint64_t>* received_ = nullptr;
  std::atomic<std::uint64_t>* sent_ = nullptr;
  bool parked_ = false;
};

// The message of a connection dropped for taking longer than its handshake timeout.
std::string handshakeTimeoutMessage(std::chrono::milliseconds handshakeTimeout);

// "60 s", "1.5 s", "250 ms": a timeout as log lines and messages give it.
std::string describeTimeout(std::chrono::milliseconds timeout);

// "a.b.c.d:port" or "[v6]:port" of a socket address.
std::string describeAddress(const void* sockaddr, unsigned length);

// The peer's address alone, "a.b.c.d" or "v6", the same text whichever way the peer arrived:
// an IPv4 peer on a dual-stack listener (::ffff:a.b.c.d) reads "a.b.c.d". "" when unknown.
std::string describeHost(const void* sockaddr, unsigned length);

}  // namespace zuzudid::datasnap
