#pragma once
// Errors of the DataSnap layer.
#include <stdexcept>
#include <string>

namespace zuzudid::datasnap {

// The byte stream does not follow the protocol; the connection cannot be trusted any more.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The peer closed the connection (or it was shut down) in the middle of a message.
class ConnectionClosed : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

// The peer owed bytes (the rest of a message, a part of a value it was asked for, or room
// for an answer) and sent or took nothing for the read timeout. The connection is dropped.
class ConnectionTimedOut : public ConnectionClosed {
 public:
  using ConnectionClosed::ConnectionClosed;
};

// A request is larger than a configured bound.
class LimitExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure that travels to the caller as the call's error: the exception's class name, the
// DBX error code (5 for ordinary exceptions) and the message text.
class RemoteException : public std::runtime_error {
 public:
  RemoteException(std::string className, const std::string& message, int code = 5)
      : std::runtime_error(message), className_(std::move(className)), code_(code) {}
  const std::string& className() const { return className_; }
  int code() const { return code_; }

 private:
  std::string className_;
  int code_;
};

}  // namespace zuzudid::datasnap
