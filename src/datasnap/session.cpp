#include "datasnap/session.h"

#include <algorithm>
#include <new>

#include "datasnap/answers.h"
#include "datasnap/errors.h"
#include "datasnap/row.h"
#include "datasnap/stream_writer.h"
#include "settings/settings.h"
#include "support/secret_memory.h"
#include "text/text.h"

namespace zuzudid::datasnap {

using support::wipe;

namespace {

constexpr std::string_view kServerMethodType = "DataSnap.ServerMethod";
constexpr std::string_view kMetaDataType = "Dbx.MetaData";
constexpr int kServiceErrorCode = 5;
constexpr int kMethodMissingCode = 105;
constexpr std::string_view kRemoteErrorPrefix = "Remote error: ";

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::asciiLower(a) == text::asciiLower(b);
}

const Value& param(const Value& params, std::size_t i, const char* what) {
  const auto& items = params.items();
  if (i >= items.size()) throw ProtocolError(std::string("missing ") + what);
  return items[i];
}

int wireType(ParamType t) {
  return static_cast<int>(t == ParamType::Boolean ? DataType::Boolean : DataType::WideString);
}

// The metadata answer every Delphi client asks for when it opens a connection: a one-row
// table describing the "database".
std::string getDatabaseAnswer(std::int64_t handle) {
  struct Column {
    const char* name;
    int type;
    int size;
  };
  static const Column columns[] = {
      {"QuoteChar", 26, 16},
      {"ProcedureQuoteChar", 26, 16},
      {"MaxCommands", 6, 0},
      {"SupportsTransactions", 4, 0},
      {"SupportsNestedTransactions", 4, 0},
      {"SupportsRowSetSize", 4, 0},
      {"ProductVersion", 26, 128},
      {"ProductName", 26, 128},
      {"QuotePrefix", 26, 16},
      {"QuoteSuffix", 26, 16},
      {"SupportsLowerCaseIdentifiers", 4, 0},
      {"SupportsUpperCaseIdentifiers", 4, 0},
      {"SupportsSPReturnCode", 4, 0},
      {"SupportsParameterMetadata", 4, 0},
      {"SupportsCatalogFunctions", 4, 0},
  };
  std::string out = "{\"result\":[{\"rows\":[0]},";
  // The server's own parameter row: one Int32 field, 0.
  appendData(out, 1, row::encodeInteger(0));
  out += ",{\"table\":[{\"fields\":[" + std::to_string(handle) + ",false,1,0,true]},{\"columns\":[";
  out += std::to_string(std::size(columns));
  for (const Column& c : columns) {
    out += ",[";
    appendQuoted(out, c.name);
    out += "," + std::to_string(c.type) + ",0,0,0," + std::to_string(c.size) + ",0,0]";
  }
  out += "]}]}]}";
  row::RowWriter r;
  auto text = [&r](std::string_view s) { r.payload(row::encodeString(s)); };
  text("\"");
  text("\"");
  r.integer(2147483647);
  r.boolean(false);
  r.boolean(false);
  r.boolean(false);
  text("2008");
  text("DataSnap");
  text("\"");
  text("\"");
  for (int i = 0; i < 5; ++i) r.boolean(false);
  // Negative count: this is the table's last (and only) buffer; the client asks for no more.
  appendData(out, -static_cast<std::int64_t>(r.bytes().size()), r.bytes());
  return out;
}

// Wipes the strings of call values that never reached a call (a call that failed before its
// method ran): they may hold passwords.
void wipeSlots(std::vector<Call::Slot>& slots) {
  for (Call::Slot& slot : slots)
    if (auto* text = std::get_if<std::string>(&slot)) wipe(*text);
}

}  // namespace

Session::Session(ByteSource& input, Send send, const SessionConfig& config, std::string peer, std::string peerAddress)
    : input_(input),
      reader_(input, StreamReader::Mode::Lenient),
      send_(std::move(send)),
      config_(config),
      peer_(std::move(peer)),
      peerAddress_(std::move(peerAddress)) {}

Session::~Session() = default;

bool Session::answerPending() const {
  for (const auto& c : commands_) {
    if (!c) continue;
    for (const auto& [ordinal, o] : c->overflow)
      if (o.offset < o.text->size()) return true;
  }
  return false;
}

Session::Pause Session::serve() {
  try {
    // The caller resumes the session when the input has bytes: the first read takes them (the
    // filter handshake takes them on the first call).
    bool inputReady = started_;
    if (!started_) {
      started_ = true;
      if (!handshake()) return Pause::Ended;
    }
    while (!disconnected_) {
      // Between calls the client may keep quiet for hours. While an answer still has parts for
      // it to fetch, the call is in flight and a stopping server waits for those requests too.
      const Wait wait = answerPending() ? Wait::Held : Wait::Idle;
      if (!inputReady && !reader_.messageBuffered()) {
        reader_.releaseBuffer();
        return wait == Wait::Held ? Pause::Held : Pause::Idle;
      }
      inputReady = false;
      if (!reader_.nextMessage(wait)) return Pause::Ended;
      if (!serveOne()) return Pause::Ended;
    }
  } catch (const ConnectionTimedOut& e) {
    if (config_.log) config_.log(LogLevel::Warning, peer_ + ": " + e.what() + "; connection dropped");
  } catch (const ConnectionClosed&) {
    // The peer went away or the connection was shut down: nothing left to answer.
  }
  return Pause::Ended;
}

bool Session::handshake() {
  std::string_view head = reader_.peek(5);
  if (head.size() == 5 && head == std::string_view("\x05\x05\x05\x05\x05", 5)) {
    reader_.skip(5);
    send_(std::string_view("\x06\x00\x00\x00\x00", 5));
    return true;
  }
  // A client without the filter handshake: these bytes are the start of the stream.
  return !head.empty();
}

bool Session::serveOne() {
  // Whatever way the request ends, its bytes do not outlive it: the parsed values and what
  // the read buffer holds of it are overwritten.
  Value message;
  struct Wipe {
    Session* session;
    Value& message;
    ~Wipe() {
      message.wipe();
      session->reader_.wipeConsumed();
    }
  } wipeAtEnd{this, message};
  std::string method;
  const Value* params = nullptr;
  try {
    ReadLimits limits;
    limits.maxMessageBytes = config_.maxRequestBytes;
    message = reader_.readMessage(limits);
    const auto& members = message.members();
    if (members.size() < 2 || members[0].first != "method" || members[1].first != "params")
      throw ProtocolError("a request must be {\"method\":...,\"params\":[...]}");
    method = members[0].second.asString();
    params = &members[1].second;
    if (!params->isArray()) throw ProtocolError("the params of a request must be an array");
  } catch (const ConnectionClosed&) {
    throw;
  } catch (const LimitExceeded& e) {
    if (config_.log) config_.log(LogLevel::Warning, peer_ + ": request refused: " + e.what());
    sendError("TDBXError", kServiceErrorCode, std::string(kRemoteErrorPrefix) + "Request too large: " + e.what());
    answeredBeforeEnd_ = true;
    return false;
  } catch (const ProtocolError& e) {
    if (config_.log) config_.log(LogLevel::Warning, peer_ + ": malformed request: " + e.what());
    sendError("TDBXError", kServiceErrorCode, std::string(kRemoteErrorPrefix) + "Malformed request: " + e.what());
    answeredBeforeEnd_ = true;
    return false;
  }
  // A whole request has arrived: the peer speaks the protocol, and from now on it may stay
  // quiet between calls for as long as it likes.
  input_.handshakeDone();
  try {
    dispatch(method, *params);
  } catch (const ConnectionClosed&) {
    throw;
  } catch (const ProtocolError& e) {
    // The request was read whole, so the stream is still in step: answer and go on.
    sendError("TDBXError", kServiceErrorCode, std::string(kRemoteErrorPrefix) + e.what());
  }
  return true;
}

void Session::dispatch(const std::string& method, const Value& params) {
  if (method == "connect") return onConnect(params);
  if (method == "prepare") return onPrepare(params);
  if (method == "execute") return onExecute(params);
  if (method == "more_blob") return onMoreBlob(params);
  if (method == "command_close") return onCommandClose(params);
  if (method == "reader_close") return;  // readers hold nothing here; never answered
  if (method == "disconnect") {
    disconnected_ = true;
    return;
  }
  if (method == "vendor_property") return send_("{\"result\":[\"\"]}");
  if (method == "next_result") return send_("{\"result\":[false,0,false,-1]}");
  if (method == "txbegin") {
    return send_("{\"result\":[" + std::to_string(nextTransaction_++) + "]}");
  }
  if (method == "txend") return send_("{\"result\":[]}");
  if (method == "next") throw ProtocolError("no reader has rows left to read");
  std::string name;
  appendQuoted(name, method);
  throw ProtocolError("unknown request " + name);
}

void Session::onConnect(const Value&) {
  // Connection properties are not needed and may hold credentials: they are not looked at.
  send_("{\"result\":[0,\"DataSnap\",2]}");
}

std::int64_t Session::allocateCommand() {
  for (std::size_t i = 0; i < commands_.size(); ++i)
    if (!commands_[i]) {
      commands_[i].emplace();
      return static_cast<std::int64_t>(i);
    }
  if (commands_.size() < config_.maxCommands) {
    commands_.emplace_back(std::in_place);
    return static_cast<std::int64_t>(commands_.size() - 1);
  }
  // Ended commands keep their number until the table is full, so that numbers run as a
  // Delphi server gives them (GetDatabase 0, then 1, 2, ...); then the first one is reused.
  for (std::size_t i = 0; i < commands_.size(); ++i)
    if (commands_[i]->ended) {
      commands_[i].emplace();
      return static_cast<std::int64_t>(i);
    }
  throw ProtocolError("too many open commands on this connection (" + std::to_string(config_.maxCommands) + ")");
}

void Session::endCommand(std::int64_t handle) {
  if (Command* cmd = command(handle)) {
    cmd->ended = true;
    cmd->overflow.clear();
  }
}

Session::Command* Session::command(std::int64_t handle) {
  if (handle < 0 || static_cast<std::uint64_t>(handle) >= commands_.size()) return nullptr;
  auto& c = commands_[static_cast<std::size_t>(handle)];
  return c && !c->ended ? &*c : nullptr;
}

void Session::onPrepare(const Value& params) {
  std::int64_t requested = param(params, 0, "command handle").asInteger();
  const std::string& type = param(params, 2, "command type").asString();
  const std::string& text = param(params, 3, "command text").asString();
  // A fifth element, the client's own idea of the parameters, is ignored: ours are the truth.
  if (!sameText(type, kServerMethodType)) throw ProtocolError("command type '" + type + "' cannot be prepared");
  auto found = config_.methods ? config_.methods->find(text) : std::nullopt;
  if (!found) {
    sendError("TDBXError", kMethodMissingCode,
              std::string(kRemoteErrorPrefix) + text + " method not found in the server method list");
    return;
  }
  std::int64_t handle = command(requested) ? requested : allocateCommand();
  Command& cmd = *command(handle);
  cmd.cls = found->cls;
  cmd.method = found->method;
  cmd.overflow.clear();

  const auto& ps = found->method->parameters;
  std::string out = "{\"result\":[{\"handle\":[" + std::to_string(handle) +
                    "]},{\"fields\":[0,false]},{\"parameters\":[" + std::to_string(ps.size());
  for (const Parameter& p : ps) {
    out += ",[" + std::to_string(wireType(p.type)) + ",0," + std::to_string(static_cast<int>(p.direction)) + ",0,0,";
    appendQuoted(out, p.name);
    out += ",0,0,0]";
  }
  out += "]}]}";
  send_(out);
}

void Session::onExecute(const Value& params) {
  const Value* handle = nullptr;
  const Value* fields = nullptr;
  const Value* row = nullptr;
  for (const Value& obj : params.items()) {
    if (const Value* v = obj.find("handle"))
      handle = v;
    else if (const Value* v = obj.find("fields"))
      fields = v;
    else if (const Value* v = obj.find("data"))
      row = v;
    // "parameters", "table" and anything unknown: skipped.
  }
  if (handle) {
    std::int64_t h = param(*handle, 0, "command handle").asInteger();
    Command* cmd = command(h);
    if (!cmd || !cmd->method) throw ProtocolError("unknown command handle " + std::to_string(h));
    executeMethod(h, row);
    return;
  }
  if (!fields) throw ProtocolError("execute names no command");
  const std::string& type = param(*fields, 2, "command type").asString();
  const std::string& text = param(*fields, 3, "command text").asString();
  if (sameText(type, kMetaDataType)) {
    if (!sameText(text, "GetDatabase")) throw ProtocolError("metadata command '" + text + "' is not supported");
    // The table goes out whole (its one buffer is the last), so the command ends here; the
    // reader_close the client sends later needs nothing from it.
    std::int64_t h = allocateCommand();
    answerGetDatabase(h);
    endCommand(h);
    return;
  }
  if (!sameText(type, kServerMethodType)) throw ProtocolError("command type '" + type + "' is not supported");
  auto found = config_.methods ? config_.methods->find(text) : std::nullopt;
  if (!found) {
    sendError("TDBXError", kMethodMissingCode,
              std::string(kRemoteErrorPrefix) + text + " method not found in the server method list");
    return;
  }
  // An unprepared command runs under a handle the client is never told, so nothing can refer
  // to it afterwards: it ends with its answer.
  std::int64_t h = allocateCommand();
  Command& cmd = *command(h);
  cmd.cls = found->cls;
  cmd.method = found->method;
  executeMethod(h, row);
  endCommand(h);
}

void Session::answerGetDatabase(std::int64_t handle) { send_(getDatabaseAnswer(handle)); }

std::string Session::fetchRest(std::int64_t handle, std::size_t ordinal, std::string value,
                               const std::string& parameterName) {
  auto tooLarge = [&] {
    return LimitExceeded("The value of parameter " + parameterName + " is larger than the largest accepted size (" +
                         std::to_string(config_.maxValueBytes) + " bytes)");
  };
  // The parts may carry a password: a value that is not handed on is wiped.
  struct WipeUnlessReturned {
    std::string& value;
    bool returned = false;
    ~WipeUnlessReturned() {
      if (!returned) wipe(value);
    }
  } guard{value};
  if (value.size() > config_.maxValueBytes) throw tooLarge();
  const std::size_t maxChunk = std::max<std::size_t>(config_.maxRequestBytes, 64 * 1024);
  // One request, one part: a Delphi client answers each more_blob with exactly one data object
  // and then goes back to waiting for the execute answer (another more_blob, or the result).
  for (std::size_t part = 1;; ++part) {
    send_(answers::partRequest(handle, nextBlobHandle_++, ordinal));
    bool overflowed = false;
    std::int64_t n = 0;
    try {
      n = reader_.readDataChunk(value, config_.maxValueBytes, &overflowed, maxChunk);
    } catch (const ConnectionTimedOut& e) {
      throw ConnectionTimedOut("part " + std::to_string(part) + " of parameter " + parameterName +
                               ", asked for by more_blob: " + e.what());
    } catch (const ConnectionClosed&) {
      throw;
    } catch (const std::exception& e) {
      // A part that cannot be read leaves the stream out of step: answer, then end.
      sendError("TDBXError", kServiceErrorCode,
                std::string(kRemoteErrorPrefix) + "Malformed value transfer: " + e.what());
      answeredBeforeEnd_ = true;
      throw ConnectionClosed(std::string("malformed value transfer: ") + e.what());
    }
    // Past the bound no more parts are asked for: the client takes the error that follows as
    // the call's answer, and the stream stays in step.
    if (overflowed) throw tooLarge();
    if (n <= 0) {
      guard.returned = true;
      return value;
    }
  }
}

void Session::executeMethod(std::int64_t handle, const Value* rowValue) {
  Command& cmd = *command(handle);
  cmd.overflow.clear();
  const MethodDefinition& m = *cmd.method;

  std::vector<Call::Slot> slots;
  // Values that do not reach the call (it fails first) are wiped; those that do are wiped by
  // the call.
  struct WipeSlots {
    std::vector<Call::Slot>& slots;
    ~WipeSlots() { wipeSlots(slots); }
  } wipeSlotsAtEnd{slots};
  if (auto failure = readArguments(handle, m.parameters, rowValue, slots)) {
    sendError("Exception", kServiceErrorCode, std::string(kRemoteErrorPrefix) + *failure);
    return;
  }

  const std::string where = cmd.cls->name() + "." + m.name;
  try {
    Call call(&m.parameters, std::move(slots), peer_, peerAddress_);
    invoke(cmd, call);
    send_(writeAnswer(cmd, call));
  } catch (const ConnectionClosed&) {
    throw;
  } catch (const std::exception& e) {
    cmd.overflow.clear();
    sendException(e, where);
  } catch (...) {
    cmd.overflow.clear();
    if (config_.log) config_.log(LogLevel::Warning, peer_ + ": " + where + " failed");
    sendError("Exception", kServiceErrorCode, std::string(kRemoteErrorPrefix) + "Unknown error");
  }
}

std::optional<std::string> Session::readArguments(std::int64_t handle, const std::vector<Parameter>& ps,
                                                  const Value* rowValue, std::vector<Call::Slot>& slots) {
  slots.reserve(ps.size());
  if (!rowValue) {
    std::optional<std::string> failure;
    for (const Parameter& p : ps) {
      if (p.direction == Direction::In || p.direction == Direction::InOut)
        failure = "Parameter " + p.name + " has no value";
      if (p.type == ParamType::Boolean)
        slots.emplace_back(false);
      else
        slots.emplace_back(std::string());
    }
    return failure;
  }
  // Fields are read in order, a split value part by part as it comes. The first value the call
  // cannot take ends the reading: nothing more is asked for, so the stream stays in step.
  row::RowReader rr(rowValue->dataBytes());
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const Parameter& p = ps[i];
    const row::Field f = rr.atEnd() ? row::Field{} : rr.next();
    const bool input = p.direction == Direction::In || p.direction == Direction::InOut;
    if (p.type == ParamType::Boolean) {
      bool b = false;
      if (input && f.kind == row::Field::Kind::Inline && f.tiny)
        b = f.positive;
      else if (input && f.kind != row::Field::Kind::Null)
        return "Parameter " + p.name + " must be a Boolean";
      slots.emplace_back(b);
      continue;
    }
    std::string payload;
    struct WipePayload {
      std::string& payload;
      ~WipePayload() { wipe(payload); }  // left over when the value was converted or refused
    } wipePayload{payload};
    if (auto failure = readStringField(handle, i, p, f, payload)) return failure;
    slots.emplace_back(input ? row::decodeString(std::move(payload)) : std::string());
  }
  return std::nullopt;
}

std::optional<std::string> Session::readStringField(std::int64_t handle, std::size_t ordinal, const Parameter& p,
                                                    const row::Field& f, std::string& payload) {
  const bool input = p.direction == Direction::In || p.direction == Direction::InOut;
  try {
    if (f.kind == row::Field::Kind::Inline) {
      payload.assign(f.payload);
      if (f.continues) payload = fetchRest(handle, ordinal, std::move(payload), p.name);
    } else if (f.kind == row::Field::Kind::Blob) {
      if (f.blobLength > config_.maxValueBytes)
        throw LimitExceeded("The value of parameter " + p.name + " is larger than the largest accepted size (" +
                            std::to_string(config_.maxValueBytes) + " bytes)");
      // Room for the length the row announced (within the bound): no regrowth on the way.
      std::string room;
      room.reserve(static_cast<std::size_t>(f.blobLength));
      payload = fetchRest(handle, ordinal, std::move(room), p.name);
      if (payload.size() != f.blobLength) return "Parameter " + p.name + " arrived with a length other than announced";
    } else if (f.kind != row::Field::Kind::Null && input) {
      return "Parameter " + p.name + " must be a string";
    }
  } catch (const LimitExceeded& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

void Session::invoke(const Command& cmd, Call& call) {
  auto& instance = instances_[cmd.cls];
  if (!instance) instance = cmd.cls->create();
  // A reload of the settings while the call runs is for the calls after it.
  const SettingsPin settings;
  cmd.method->body(instance.get(), call);
}

std::string Session::writeAnswer(Command& cmd, Call& call) {
  const auto& ps = cmd.method->parameters;
  const bool anyOutput =
      std::any_of(ps.begin(), ps.end(), [](const Parameter& p) { return p.direction != Direction::In; });
  if (!anyOutput) return answers::executeResult(std::nullopt);
  row::RowWriter rw;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const Parameter& p = ps[i];
    if (p.direction == Direction::In) {
      rw.null();
    } else if (p.type == ParamType::Boolean) {
      rw.boolean(std::get<bool>(call.at(i)));
    } else {
      // The call is over: its values can be moved into the answer.
      std::shared_ptr<const StreamedText> text = call.streamed(i);
      if (!text) text = std::make_shared<HeldText>(row::encodeString(std::move(std::get<std::string>(call.at(i)))));
      const std::size_t inlined = rw.payload(*text);
      // What did not fit in the row waits for the client's more_blob requests.
      if (inlined < text->size()) {
        Overflow& o = cmd.overflow[i];
        o.start = inlined;
        o.offset = o.start;
        o.text = std::move(text);
      }
    }
  }
  return answers::executeResult(rw.bytes());
}

void Session::onMoreBlob(const Value& params) {
  std::int64_t h = param(params, 0, "command handle").asInteger();
  std::int64_t blob = param(params, 1, "blob handle").asInteger();
  std::int64_t ordinal = param(params, 3, "ordinal").asInteger();
  const Value& isParam = param(params, 4, "parameter flag");
  Command* cmd = command(h);
  if (!cmd || !isParam.isBoolean() || !isParam.asBoolean() || ordinal < 0)
    throw ProtocolError("no value to continue for command " + std::to_string(h));
  auto it = cmd->overflow.find(static_cast<std::size_t>(ordinal));
  if (it == cmd->overflow.end())
    throw ProtocolError("no value to continue for command " + std::to_string(h) + ", ordinal " +
                        std::to_string(ordinal));
  Overflow& o = it->second;
  // A new read of the value, or a read after the last chunk, starts over.
  const std::uint64_t size = o.text->size();
  if (blob != o.blobHandle || o.offset >= size) {
    o.blobHandle = blob;
    o.offset = o.start;
  }
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(config_.blobChunkBytes, size - o.offset));
  bool last = o.offset + n >= size;
  std::string piece;
  piece.reserve(n);
  o.text->read(o.offset, n, piece);
  o.offset += n;
  send_(answers::valuePart(piece, last));
}

void Session::onCommandClose(const Value& params) {
  // Never answered, even for an unknown handle: the client does not wait for it.
  if (params.items().empty() || !params.items()[0].isInteger()) return;
  std::int64_t h = params.items()[0].asInteger();
  if (h >= 0 && static_cast<std::uint64_t>(h) < commands_.size()) commands_[static_cast<std::size_t>(h)].reset();
}

std::string wireClassName(const std::exception& e) {
  if (const auto* named = dynamic_cast<const support::NamedError*>(&e)) return named->className();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "EOutOfMemory";
  return "Exception";
}

int wireErrorCode(const std::exception& e) {
  if (const auto* remote = dynamic_cast<const RemoteException*>(&e)) return remote->code();
  return kServiceErrorCode;
}

void Session::sendError(std::string_view className, int code, std::string_view message) {
  send_(answers::error(className, code, message));
}

void Session::sendException(const std::exception& e, const std::string& where) {
  const std::string className = wireClassName(e);
  const int code = wireErrorCode(e);
  // The message may quote what the caller sent; only the class goes to the log.
  if (config_.log) config_.log(LogLevel::Info, peer_ + ": " + where + " raised " + className);
  sendError(className, code, std::string(kRemoteErrorPrefix) + e.what());
}

}  // namespace zuzudid::datasnap
