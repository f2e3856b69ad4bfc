#pragma once
// Errors of the DataSnap layer.
#include <exception>
#include <stdexcept>
#include <string>

#include "support/errors.h"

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
class RemoteException : public support::NamedError {
 public:
  RemoteException(std::string className, const std::string& message, int code = 5)
      : support::NamedError(message), className_(std::move(className)), code_(code) {}
  const char* className() const noexcept override { return className_.c_str(); }
  int code() const { return code_; }

 private:
  std::string className_;
  int code_;
};

// The class name an error answer gives for an exception that left a method: the class's own
// name for a support::NamedError, "EOutOfMemory" when memory ran out, otherwise "Exception" (a
// general failure, whatever its C++ type).
std::string wireClassName(const std::exception& e);

// The DBX error code of that answer: RemoteException's own, otherwise 5.
int wireErrorCode(const std::exception& e);

}  // namespace zuzudid::datasnap
