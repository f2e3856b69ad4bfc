#pragma once
// A strict client of the DataSnap TCP/IP protocol: it sends what a Delphi DataSnap client
// sends (filter handshake, connect, the GetDatabase metadata query, prepare and execute of
// server methods, more_blob both ways, reader_close queued behind the next request,
// command_close, disconnect) and accepts only answers a Delphi client can read: no blanks
// outside a data block's count padding, error answers with one closing brace, rows with the
// documented field headers.
//
// A value too long for the row goes in parts, as a Delphi client sends it: for each
// {"more_blob":[...]} the server sends during an execute, exactly one {"data":[N,...]} part
// of 32 747 bytes at most (the last one with N <= 0, possibly empty), then back to reading
// the answer. A server that waits for a part it did not ask for gets nothing; the client
// gives up after the read timeout with a message that says so.
//
//   client::Connection c(client::ConnectOptions{"127.0.0.1", 19541});
//   client::Result r = c.call("TZuzuDIDMetodos.AssinarPDF", {nomeTela, envelope, linhas});
//   std::string signedEnvelope = r.string(client::kReturn);
//
// An error answer throws RemoteError and the connection stays usable; an answer that breaks
// the protocol throws ProtocolError and the connection is closed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "datasnap/errors.h"
#include "datasnap/socket.h"
#include "datasnap/stream_reader.h"
#include "datasnap/streamed_text.h"
#include "datasnap/value.h"

namespace zuzudid::datasnap::client {

// The server's {"error":{...}} answer: the exception's class name, the code, and the message
// exactly as received ("Remote error: ..." included).
class RemoteError : public std::runtime_error {
 public:
  RemoteError(std::string name, int code, const std::string& message)
      : std::runtime_error(message), name_(std::move(name)), code_(code) {}
  const std::string& name() const { return name_; }
  int code() const { return code_; }

 private:
  std::string name_;
  int code_;
};

struct ConnectOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 19541;
  // Transport buffer size in KiB ("BufferKBSize"): sets the row buffer and the chunk size of
  // values sent by more_blob, as in a Delphi client.
  std::size_t bufferKBSize = 32;
  // Every write is cut into pieces of at most this many bytes, each sent on its own (0: whole).
  // Lets tests split the stream anywhere.
  std::size_t sendPieceBytes = 0;
  // Connection properties sent by connect; empty: the set a Delphi client sends.
  std::vector<std::pair<std::string, std::string>> properties;
  // Run the GetDatabase metadata query after connect, as every TSQLConnection does.
  bool readMetadata = true;
  // The longest wait for an answer (or for the server to take a write); zero: no limit. It
  // also bounds how long a method may run.
  std::chrono::milliseconds readTimeout{std::chrono::minutes(5)};
};

// One parameter as the server described it at prepare.
struct ParameterInfo {
  int dataType = 0;
  int subType = 0;
  int direction = 0;  // 1 in, 2 out, 3 in/out, 4 return
  std::string name;
};

// A prepared server method.
struct Command {
  std::int64_t handle = -1;
  std::string text;  // "Class.Method"
  std::vector<ParameterInfo> parameters;
  std::size_t rowCapacity = 0;  // the client's row buffer, which only grows
};

// A value to send: null (unset), a string, a Boolean, or a long ASCII text read piece by piece
// as its parts are sent (a document kept in a file), never held whole.
using InValue = std::variant<std::monostate, std::string, bool, std::shared_ptr<const StreamedText>>;

// Receives a string value part by part, as the server sends it.
using PartSink = std::function<void(std::string_view part)>;

inline constexpr std::size_t kReturn = static_cast<std::size_t>(-1);

class Connection;

// The values of an execute answer. Strings split by the server are fetched with more_blob
// when first read, as a Delphi client does.
class Result {
 public:
  // ordinal: parameter index, or kReturn for the return value (the last parameter).
  // A Result that is about to go (a temporary) hands its bytes over instead of copying them:
  // a document read from call(...).string(...) is never held twice.
  std::string string(std::size_t ordinal) &;
  std::string string(std::size_t ordinal) &&;
  bool boolean(std::size_t ordinal) const;
  bool isNull(std::size_t ordinal) const;
  // The value handed to sink part by part as it arrives, so that a long answer is never held
  // whole. For ASCII values (their row form is the text itself); a value beyond ASCII fails
  // with ProtocolError. A value read this way cannot be read again.
  void stream(std::size_t ordinal, const PartSink& sink);
  std::string string(const std::string& parameterName) &;
  std::string string(const std::string& parameterName) &&;
  bool boolean(const std::string& parameterName) const;
  std::size_t size() const { return fields_.size(); }
  // The bytes of the answer row as received.
  const std::string& rowBytes() const { return row_; }
  // more_blob requests made so far for split values.
  std::size_t blobRequests() const { return blobRequests_; }

 private:
  friend class Connection;
  struct Field {
    enum class Kind { Null, Boolean, String } kind = Kind::Null;
    bool boolean = false;
    std::string bytes;       // string payload fetched so far
    bool continues = false;  // rest still on the server
    bool streamed = false;   // handed to a sink: the bytes are gone
  };
  // The raw bytes of a string field, fetched with more_blob first if the server split it.
  std::string& fetched(std::size_t ordinal);
  std::size_t index(std::size_t ordinal) const;
  std::size_t indexOf(const std::string& name) const;

  Connection* connection_ = nullptr;
  std::int64_t handle_ = -1;
  std::vector<ParameterInfo> parameters_;
  std::vector<Field> fields_;
  std::string row_;
  std::size_t blobRequests_ = 0;
};

class Connection {
 public:
  // Connects, sends the filter handshake, connect and (by default) the GetDatabase query.
  explicit Connection(ConnectOptions options);
  ~Connection();  // disconnects when still connected
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // prepare of a DataSnap.ServerMethod; clientParameters adds the {"parameters":[...]}
  // object a TSqlServerMethod sends.
  Command prepare(const std::string& classDotMethod, const std::vector<ParameterInfo>* clientParameters = nullptr);
  // execute of a prepared command. inputs: one value per in and in/out parameter, in
  // ordinal order; out and return slots are sent as null.
  Result execute(Command& command, const std::vector<InValue>& inputs, bool withParameters = false);
  // execute of an unprepared command: {"fields":[-1,false,type,text]}.
  Result executeUnprepared(const std::string& commandType, const std::string& text);
  void closeCommand(Command& command);  // command_close, no answer
  void disconnect();                    // disconnect, no answer; closes the socket

  // Prepares "Class.Method" once per connection and executes it.
  Result call(const std::string& classDotMethod, const std::vector<InValue>& inputs);

  // Answers to the GetDatabase query (column name -> value as text).
  const std::map<std::string, std::string>& databaseInfo() const { return databaseInfo_; }
  // Server values of the connect answer.
  const Value& connectAnswer() const { return connectAnswer_; }
  // more_blob requests the server sent during the last execute, and chunks answered.
  std::size_t lastServerBlobRequests() const { return serverBlobRequests_; }
  std::size_t lastChunksSent() const { return chunksSent_; }

  bool connected() const { return static_cast<bool>(socket_); }

 private:
  friend class Result;
  void send(std::string bytes);        // queued bytes first, then these
  void queue(std::string_view bytes);  // sent in front of the next request (not flushed)
  // The parts of split in-values of the execute in flight, by ordinal.
  struct OutgoingValue {
    std::string name;
    std::string encoded;    // the value's row encoding, when it differs from the value itself
    std::string_view rest;  // what did not go inline (in encoded, or in the caller's value)
    // A value read piece by piece: its parts come from here, rest stays empty.
    std::shared_ptr<const StreamedText> text;
    std::uint64_t textSize = 0;
    std::uint64_t offset = 0;  // into rest, or into text
    std::size_t partsSent = 0;
  };
  using Outgoing = std::map<std::size_t, OutgoingValue>;

  Value readAnswer(bool duringExecute);
  Value expectResult(const Value& answer);
  void readMetadata();
  Result readExecuteAnswer(std::int64_t handle, const std::vector<ParameterInfo>& parameters, std::size_t* rowCapacity,
                           Outgoing* outgoing);
  // One part of the value the request names, and nothing else.
  void answerMoreBlob(const Value& request, Outgoing* outgoing, const OutgoingValue** lastSent);
  // Appends the rest of a split value to into, part by part (no copy of the whole value).
  void fetchMore(std::int64_t handle, std::size_t ordinal, std::string& into);
  void fetchMore(std::int64_t handle, std::size_t ordinal, const PartSink& sink);
  [[noreturn]] void fail(const std::string& message);

  ConnectOptions options_;
  Fd socket_;
  std::unique_ptr<SocketStream> stream_;
  std::unique_ptr<StreamReader> reader_;
  std::string queued_;
  Value connectAnswer_;
  std::map<std::string, std::string> databaseInfo_;
  std::map<std::string, Command> prepared_;
  std::int64_t nextBlobHandle_ = 1;
  std::size_t serverBlobRequests_ = 0;
  std::size_t chunksSent_ = 0;
};

}  // namespace zuzudid::datasnap::client
