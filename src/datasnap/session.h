#pragma once
// One client connection: the filter handshake, then requests one after another until the
// client disconnects, served a batch at a time as they arrive. The caller owns the byte source
// and the way bytes go back.
//
// A value that arrives split (a 0x50 field, or a 0x08 blob header) is completed before the
// method runs: the session sends {"more_blob":[Cmd,Blob,0,Ordinal,0]} for each part and reads
// exactly one {"data":[N,...]} for it, until a part with N <= 0, as a Delphi client answers.
// Between calls the session returns to its caller, which waits for the client without a time
// limit; inside an exchange the byte source's timeout ends it (ConnectionTimedOut, logged,
// connection dropped).
// Everything a request carried (its parsed values, the read buffer's copy, the call's values)
// is overwritten once the request has been served: requests carry passwords and PINs.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datasnap/log.h"
#include "datasnap/methods.h"
#include "datasnap/row.h"
#include "datasnap/stream_reader.h"
#include "datasnap/streamed_text.h"

namespace zuzudid::datasnap {

struct SessionConfig {
  const MethodTable* methods = nullptr;
  std::uint64_t maxValueBytes = 512ull * 1024 * 1024;  // one string value, encoded
  std::size_t maxRequestBytes = 16 * 1024 * 1024;      // one request message
  std::size_t maxCommands = 4096;                      // open commands of one connection
  std::size_t blobChunkBytes = 32747;                  // chunks of an out value by more_blob
  LogSink log;
};

class Session {
 public:
  using Send = std::function<void(std::string_view)>;

  // peer: "address:port" for log lines; peerAddress: the address alone, for the methods (see
  // Call::peerAddress()).
  Session(ByteSource& input, Send send, const SessionConfig& config, std::string peer, std::string peerAddress = {});
  ~Session();

  // Where serve() left the connection.
  enum class Pause {
    Ended,  // the client disconnected, the stream ended or broke: close the connection
    Idle,   // between calls, nothing read ahead: the next read may wait as long as the client likes
    Held,   // an answer still has parts for the client to fetch: a call is in flight
  };

  // Serves the requests the input has for it now, and returns when the next one is yet to
  // come (no byte of it read ahead) instead of waiting for it: a server can then wait for
  // many connections without a thread each. Call it when the input has bytes (the first call
  // reads the filter handshake); after Idle or Held, call again once the input has more. The
  // read buffer is freed while the connection waits. The first complete request ends the
  // input's handshake phase (ByteSource::handshakeDone()).
  Pause serve();

  // True when the session ended on a request it could not take (too large, malformed) after
  // answering it with an error: the peer may still be sending the rest, and the connection
  // must be closed so that the answer reaches it (see SocketStream::shutdownAndDrain()).
  bool answeredBeforeEnd() const { return answeredBeforeEnd_; }

 private:
  struct Overflow {
    std::shared_ptr<const StreamedText> text;  // the whole encoded value; the part before start went inline
    std::uint64_t start = 0;
    std::uint64_t offset = 0;  // next byte to send
    std::int64_t blobHandle = -1;
  };
  struct Command {
    const ClassDefinition* cls = nullptr;
    const MethodDefinition* method = nullptr;  // nullptr: a metadata command
    std::map<std::size_t, Overflow> overflow;  // out values still to be fetched, by ordinal
    bool ended = false;                        // a GetDatabase or unprepared command after its answer: slot reusable
  };

  bool handshake();
  bool answerPending() const;
  bool serveOne();  // false when the connection is to end
  void dispatch(const std::string& method, const Value& params);
  void onConnect(const Value& params);
  void onPrepare(const Value& params);
  void onExecute(const Value& params);
  void onMoreBlob(const Value& params);
  void onCommandClose(const Value& params);
  // An execute of a method: read its arguments, invoke it, write its answer.
  void executeMethod(std::int64_t handle, const Value* row);
  // The call's values from the execute row, split values fetched part by part; a value the call
  // cannot take gives the failure text (all parts are still read).
  std::optional<std::string> readArguments(std::int64_t handle, const std::vector<Parameter>& parameters,
                                           const Value* row, std::vector<Call::Slot>& slots);
  std::optional<std::string> readStringField(std::int64_t handle, std::size_t ordinal, const Parameter& parameter,
                                             const row::Field& field, std::string& payload);
  void invoke(const Command& cmd, Call& call);
  // The execute result: the out values in a row, what does not fit left for more_blob.
  std::string writeAnswer(Command& cmd, Call& call);
  void answerGetDatabase(std::int64_t handle);
  std::string fetchRest(std::int64_t handle, std::size_t ordinal, std::string inlinePart,
                        const std::string& parameterName);
  std::int64_t allocateCommand();
  void endCommand(std::int64_t handle);
  Command* command(std::int64_t handle);  // nullptr for unknown and ended commands
  void sendError(std::string_view className, int code, std::string_view message);
  void sendException(const std::exception& e, const std::string& where);

  ByteSource& input_;
  StreamReader reader_;
  Send send_;
  const SessionConfig& config_;
  std::string peer_;
  std::string peerAddress_;
  bool answeredBeforeEnd_ = false;
  std::vector<std::optional<Command>> commands_;
  std::map<const ClassDefinition*, std::shared_ptr<void>> instances_;
  std::int64_t nextBlobHandle_ = 1;
  std::int64_t nextTransaction_ = 1;
  bool disconnected_ = false;
  bool started_ = false;  // the filter handshake has been looked for
};

}  // namespace zuzudid::datasnap
