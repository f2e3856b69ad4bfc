/*
 * Implements a DataSnap TCP client. The constructor resolves the host and connects, performs the
 * five-byte filter handshake and the connect request, and may read the database metadata; prepare,
 * execute and call then run server methods over that socket. readExecuteAnswer serves the server's
 * more_blob requests for in values too large for the parameter row, using the Outgoing entries
 * that execute recorded, and then decodes the answer row into a Result. A Result keeps a raw
 * pointer to its Connection and fetches the rest of a split out value on first read through
 * fetchMore, so it must not outlive the connection. Requests can be queued to travel ahead of the
 * next send, prepared commands are cached by method name, and any protocol failure drops the
 * socket, so every later request throws not connected.
 */
#include "datasnap/client/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "datasnap/row.h"
#include "datasnap/stream_writer.h"
#include "support/secret_memory.h"

namespace zuzudid::datasnap::client {

namespace {

constexpr std::string_view kHandshake("\x05\x05\x05\x05\x05", 5);
constexpr std::string_view kNoFilter("\x06\x00\x00\x00\x00", 5);
// Bytes of a chunk object around its data: {"data":[ + 9-character count + , + ]}.
constexpr std::size_t kChunkOverhead = 21;
constexpr std::size_t kCountWidth = 9;

// Caps one answer message at 256 MiB (268435456 bytes); every answer read through readAnswer, and
// the metadata rows, are read under this cap.
ReadLimits answerLimits() {
  ReadLimits l;
  l.maxMessageBytes = 256 * 1024 * 1024;
  return l;
}

// params is pasted in unquoted, so it must already be a JSON array: request("disconnect", "[7]")
// gives {"method":"disconnect","params":[7]}.
std::string request(std::string_view method, const std::string& params) {
  std::string out = "{\"method\":";
  appendQuoted(out, method);
  out += ",\"params\":" + params + "}";
  return out;
}

// Requires an object whose single key is key and returns that member's value; any other shape is a
// ProtocolError naming the expected one.
const Value& only(const Value& v, std::string_view key) {
  if (v.singleKey() != key) throw ProtocolError("expected {\"" + std::string(key) + "\":...}");
  return v.members().front().second;
}

std::int64_t integerAt(const Value& array, std::size_t i) {
  const auto& items = array.items();
  if (i >= items.size()) throw ProtocolError("array too short");
  return items[i].asInteger();
}

// Writes the count first, then one nine-element array per parameter, with the name at index 5 and
// zeros in the unused slots: the layout that prepare reads back.
std::string parametersObject(const std::vector<ParameterInfo>& ps) {
  std::string out = "{\"parameters\":[" + std::to_string(ps.size());
  for (const ParameterInfo& p : ps) {
    out += ",[" + std::to_string(p.dataType) + "," + std::to_string(p.subType) + "," + std::to_string(p.direction) +
           ",0,0,";
    appendQuoted(out, p.name);
    out += ",0,0,0]";
  }
  out += "]}";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------- Result

std::size_t Result::index(std::size_t ordinal) const {
  // kReturn maps to the last parameter, and only when that parameter's direction is 4; other
  // ordinals are bounded by fields_, which stays empty for an unprepared command.
  if (ordinal == kReturn) {
    if (parameters_.empty() || parameters_.back().direction != 4)
      throw std::out_of_range("the method returns no value");
    return parameters_.size() - 1;
  }
  if (ordinal >= fields_.size()) throw std::out_of_range("no parameter " + std::to_string(ordinal));
  return ordinal;
}

std::size_t Result::indexOf(const std::string& name) const {
  for (std::size_t i = 0; i < parameters_.size(); ++i)
    if (parameters_[i].name == name) return i;
  throw std::out_of_range("no parameter named " + name);
}

std::string& Result::fetched(std::size_t ordinal) {
  std::size_t i = index(ordinal);
  Field& f = fields_[i];
  // Only Null and String fields are text; a Null field's bytes were never filled, so it yields
  // empty text.
  if (f.kind != Field::Kind::Null && f.kind != Field::Kind::String)
    throw std::logic_error("parameter " + parameters_[i].name + " is not a string");
  if (f.streamed) throw std::logic_error("parameter " + parameters_[i].name + " was already read");
  // The first read pulls the remaining parts into f.bytes and clears continues, so later reads
  // return the cached text without another more_blob exchange.
  if (f.continues) {
    connection_->fetchMore(handle_, i, f.bytes);
    f.continues = false;
    ++blobRequests_;
  }
  return f.bytes;
}

void Result::stream(std::size_t ordinal, const PartSink& sink) {
  std::size_t i = index(ordinal);
  Field& f = fields_[i];
  if (f.kind != Field::Kind::Null && f.kind != Field::Kind::String)
    throw std::logic_error("parameter " + parameters_[i].name + " is not a string");
  if (f.streamed) throw std::logic_error("parameter " + parameters_[i].name + " was already read");
  // A marker byte (0xFF) would start UTF-16 text: only ASCII is its own row form.
  const auto checked = [&](std::string_view part) {
    if (!row::isAscii(part)) throw ProtocolError("parameter " + parameters_[i].name + " is not ASCII text");
    sink(part);
  };
  // The inline part goes to the sink before any more_blob request, so the sink sees the value's
  // bytes in order.
  checked(f.bytes);
  // Swapping with an empty string releases the inline buffer; streamed is set so that string() and
  // stream() refuse the emptied field afterwards.
  std::string().swap(f.bytes);
  f.streamed = true;
  if (f.continues) {
    connection_->fetchMore(handle_, i, checked);
    f.continues = false;
    ++blobRequests_;
  }
}

std::string Result::string(std::size_t ordinal) & { return row::decodeString(std::string_view(fetched(ordinal))); }
// The rvalue overload moves the fetched bytes into decodeString and leaves the field's text
// moved-from, so it suits a Result that is read once.
std::string Result::string(std::size_t ordinal) && { return row::decodeString(std::move(fetched(ordinal))); }

bool Result::boolean(std::size_t ordinal) const {
  std::size_t i = index(ordinal);
  const Field& f = fields_[i];
  // A null parameter reads as false rather than throwing.
  if (f.kind == Field::Kind::Null) return false;
  if (f.kind != Field::Kind::Boolean) throw std::logic_error("parameter " + parameters_[i].name + " is not a Boolean");
  return f.boolean;
}

bool Result::isNull(std::size_t ordinal) const { return fields_[index(ordinal)].kind == Field::Kind::Null; }
std::string Result::string(const std::string& name) & { return string(indexOf(name)); }
std::string Result::string(const std::string& name) && { return std::move(*this).string(indexOf(name)); }
bool Result::boolean(const std::string& name) const { return boolean(indexOf(name)); }

// ------------------------------------------------------------------------------ Connection

Connection::Connection(ConnectOptions options) : options_(std::move(options)) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is the decimal port, so getaddrinfo is told it is numeric and does no service
  // lookup.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(options_.port);
  int rc = ::getaddrinfo(options_.host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0)
    throw std::system_error(EHOSTUNREACH, std::generic_category(), "host '" + options_.host + "': " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  // Holds the errno of the last failed socket or connect call, so the error thrown after the loop
  // reports the last address tried.
  int lastError = 0;
  for (addrinfo* a = found; a; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      lastError = errno;
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
      socket_ = std::move(fd);
      break;
    }
    lastError = errno;
  }
  if (!socket_)
    throw std::system_error(lastError, std::generic_category(),
                            "cannot connect to " + options_.host + " port " + service);
  // Disables Nagle's algorithm, so each small request goes out at once instead of waiting for more
  // bytes.
  int one = 1;
  ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The reader reads through stream_, which uses socket_; the three are always reset together when
  // the connection fails.
  stream_ = std::make_unique<SocketStream>(socket_.get(), -1, options_.readTimeout);
  reader_ = std::make_unique<StreamReader>(*stream_, StreamReader::Mode::Strict);

  // The filter handshake: five 0x05, then exactly the five bytes of "no filter".
  send(std::string(kHandshake));
  std::string_view answer;
  try {
    // peek leaves the bytes in the reader; they are compared as a whole and skipped only after
    // they match.
    answer = reader_->peek(5, Wait::Expected);
  } catch (const ConnectionTimedOut&) {
    fail("the server did not answer the filter handshake within " + describeTimeout(options_.readTimeout));
  }
  if (answer != kNoFilter) fail("the server did not answer the filter handshake with 06 00 00 00 00");
  reader_->skip(5);

  // Caller-given properties replace the whole default list; nothing is merged.
  auto properties = options_.properties;
  if (properties.empty()) {
    properties = {{"DriverUnit", "Data.DBXDataSnap"},
                  {"HostName", options_.host},
                  {"Port", std::to_string(options_.port)},
                  {"CommunicationProtocol", "tcp/ip"},
                  {"DatasnapContext", "datasnap/"},
                  {"Filters", "{}"},
                  {"DriverName", "DataSnap"},
                  {"BufferKBSize", std::to_string(options_.bufferKBSize)},
                  {"DSAuthenticationUser", ""},
                  {"DSAuthenticationPassword", ""},
                  {"LoginPrompt", "False"}};
  }
  // Encodes the properties as one JSON object inside an array, in the order given.
  std::string props = "[{";
  bool first = true;
  for (const auto& [k, v] : properties) {
    if (!first) props += ',';
    first = false;
    appendQuoted(props, k);
    props += ':';
    appendQuoted(props, v);
  }
  props += "}]";
  send(request("connect", props));
  Value result = expectResult(readAnswer(false));
  const auto& items = result.items();
  // The connect answer must be [non-negative integer, string, integer]; its first item is the
  // handle that disconnect sends back.
  if (items.size() != 3 || !items[0].isInteger() || items[0].asInteger() < 0 || !items[1].isString() ||
      !items[2].isInteger())
    fail("unexpected connect answer");
  connectAnswer_ = result;
  if (options_.readMetadata) readMetadata();
}

Connection::~Connection() {
  // disconnect resets the socket even when it throws, so the connection ends up closed either way.
  try {
    if (socket_) disconnect();
  } catch (...) {
    // A broken connection cannot be told goodbye.
  }
}

void Connection::fail(const std::string& message) {
  // Dropping reader, stream and socket before throwing leaves the object unusable: send and
  // readAnswer test socket_ and throw not connected from then on.
  reader_.reset();
  stream_.reset();
  socket_.reset();
  throw ProtocolError(message);
}

// Queued bytes go out at the front of the next send, in the order they were queued.
void Connection::queue(std::string_view bytes) { queued_ += bytes; }

void Connection::send(std::string bytes) {
  if (!socket_) throw ProtocolError("not connected");
  std::string all = std::move(bytes);
  if (!queued_.empty()) {
    all.insert(0, queued_);
    queued_.clear();
  }
  // sendPieceBytes 0 sends everything in one call; otherwise 10 bytes with sendPieceBytes 4 go out
  // as 4, 4 and 2.
  if (options_.sendPieceBytes == 0) {
    stream_->sendAll(all);
    return;
  }
  std::string_view rest(all);
  while (!rest.empty()) {
    std::size_t n = std::min(options_.sendPieceBytes, rest.size());
    stream_->sendAll(rest.substr(0, n));
    rest.remove_prefix(n);
  }
}

Value Connection::readAnswer(bool duringExecute) {
  if (!socket_) throw ProtocolError("not connected");
  try {
    if (!reader_->nextMessage(Wait::Expected)) throw ConnectionClosed("the server closed the connection");
    Value answer = reader_->readMessage(answerLimits(), true);
    std::string_view key = answer.singleKey();
    // more_blob is accepted only while an execute waits for its answer; any other key, or
    // more_blob outside an execute, fails the connection.
    if (key == "result" || key == "error" || (duringExecute && key == "more_blob")) return answer;
    fail("unexpected answer object");
  } catch (const ProtocolError& e) {
    reader_.reset();
    stream_.reset();
    socket_.reset();
    throw;
  }
}

Value Connection::expectResult(const Value& answer) {
  if (answer.singleKey() == "error") {
    const Value& e = only(answer, "error");
    const auto& m = e.members();
    // The error members must come in exactly the order name, code, message; the code is narrowed
    // to int.
    if (m.size() != 3 || m[0].first != "name" || m[1].first != "code" || m[2].first != "message")
      fail("malformed error answer");
    throw RemoteError(m[0].second.asString(), static_cast<int>(m[1].second.asInteger()), m[2].second.asString());
  }
  const Value& r = only(answer, "result");
  if (!r.isArray()) fail("a result must be an array");
  return r;
}

void Connection::readMetadata() {
  // Uses the same fields form as executeUnprepared, with the command type and the method fixed.
  send(request("execute", "[{\"fields\":[-1,false,\"Dbx.MetaData\",\"GetDatabase\"]}]"));
  Value result = expectResult(readAnswer(false));
  const Value* table = nullptr;
  for (const Value& obj : result.items()) {
    if (obj.singleKey() == "table") table = &only(obj, "table");
  }
  if (!table) fail("the GetDatabase answer has no table");
  const Value& fields = only(table->items().at(0), "fields");
  // In the table's fields array the command handle is element 0 and the row handle element 2; both
  // are needed for the reader_close below.
  std::int64_t commandHandle = integerAt(fields, 0);
  std::int64_t rowHandle = integerAt(fields, 2);
  const Value& columns = only(table->items().at(1), "columns");
  std::int64_t count = integerAt(columns, 0);
  // The columns array is the count followed by one entry per column, so 3 columns need 4 items.
  if (count < 0 || static_cast<std::size_t>(count) + 1 != columns.items().size())
    fail("the column count does not match the columns");
  // The table's rows follow the result as their own data object.
  Value data = reader_->readMessage(answerLimits());
  const Value& block = only(data, "data");
  row::RowReader rr(block.dataBytes());
  for (std::size_t i = 1; i < columns.items().size(); ++i) {
    const Value& col = columns.items()[i];
    const std::string& name = col.items().at(0).asString();
    std::int64_t type = col.items().at(1).asInteger();
    row::Field f = rr.next();
    // Column type 4 is read as a Boolean and type 6 as an integer; every other type is decoded as
    // a string, and nulls become empty strings.
    if (f.kind == row::Field::Kind::Null)
      databaseInfo_[name] = "";
    else if (type == 4)
      databaseInfo_[name] = f.asBoolean() ? "true" : "false";
    else if (type == 6)
      databaseInfo_[name] = std::to_string(f.asInteger());
    else
      databaseInfo_[name] = row::decodeString(f.payload);
  }
  if (!rr.atEnd()) fail("the GetDatabase row has more fields than columns");
  // A positive count would mean more rows follow in another buffer, which this reader does not
  // fetch.
  if (block.dataCount() > 0) fail("the GetDatabase rows do not end in their first buffer");
  // Freed readers are closed without a flush: the request travels with the next one.
  queue(request("reader_close", "[" + std::to_string(rowHandle) + "," + std::to_string(commandHandle) + "]"));
}

Command Connection::prepare(const std::string& classDotMethod, const std::vector<ParameterInfo>* clientParameters) {
  std::string params = "[-1,false,\"DataSnap.ServerMethod\",";
  appendQuoted(params, classDotMethod);
  if (clientParameters) params += "," + parametersObject(*clientParameters);
  params += "]";
  send(request("prepare", params));
  Value result = expectResult(readAnswer(false));
  const auto& items = result.items();
  if (items.size() < 2) fail("short prepare answer");
  Command c;
  c.text = classDotMethod;
  // Room for the parameter row: with bufferKBSize 32 it is 32768 - 2048 = 30720 bytes, and execute
  // raises it to the largest row seen.
  c.rowCapacity = options_.bufferKBSize * 1024 - 2048;
  c.handle = integerAt(only(items[0], "handle"), 0);
  if (c.handle < 0) fail("negative command handle");
  const Value& fields = only(items[1], "fields");
  if (fields.items().size() != 2) fail("unexpected fields object in the prepare answer");
  if (items.size() > 2) {
    const Value& ps = only(items[2], "parameters");
    std::int64_t n = integerAt(ps, 0);
    if (n < 0 || static_cast<std::size_t>(n) + 1 != ps.items().size()) fail("parameter count mismatch");
    for (std::size_t i = 1; i < ps.items().size(); ++i) {
      const Value& p = ps.items()[i];
      const auto& e = p.items();
      if (e.size() < 8) fail("a parameter description has fewer than 8 elements");
      // asInteger is called only to check the types of the numeric elements; the values at 3, 4, 6
      // and 7 are not kept.
      for (std::size_t k : {0, 1, 2, 3, 4, 6, 7}) e[k].asInteger();
      ParameterInfo info;
      info.dataType = static_cast<int>(e[0].asInteger());
      info.subType = static_cast<int>(e[1].asInteger());
      info.direction = static_cast<int>(e[2].asInteger());
      info.name = e[5].asString();
      c.parameters.push_back(std::move(info));
    }
  }
  return c;
}

Result Connection::execute(Command& command, const std::vector<InValue>& inputs, bool withParameters) {
  Outgoing outgoing;
  std::string params = "[{\"handle\":[" + std::to_string(command.handle) + "]}";
  if (withParameters) params += "," + parametersObject(command.parameters);
  // Only a command with parameters sends a row, and the row holds one field per parameter, in
  // order.
  if (!command.parameters.empty()) {
    row::RowWriter rw(command.rowCapacity);
    std::size_t next = 0;
    for (std::size_t i = 0; i < command.parameters.size(); ++i) {
      const ParameterInfo& p = command.parameters[i];
      // Directions 1 and 3 take the next value from inputs; every other parameter is sent as null.
      if (p.direction != 1 && p.direction != 3) {
        rw.null();
        continue;
      }
      if (next >= inputs.size()) throw std::invalid_argument("parameter " + p.name + " not set");
      const InValue& v = inputs[next++];
      if (std::holds_alternative<std::monostate>(v)) {
        rw.null();
      } else if (const bool* b = std::get_if<bool>(&v)) {
        rw.boolean(*b);
      } else if (const auto* text = std::get_if<std::shared_ptr<const StreamedText>>(&v)) {
        if (!*text) throw std::invalid_argument("parameter " + p.name + " has no text");
        const std::uint64_t size = (*text)->size();
        // payload writes as much as fits in the row and returns how many bytes it took;
        // answerMoreBlob later serves the rest, starting from offset.
        const std::size_t inlined = rw.payload(**text);
        if (inlined < size) {
          OutgoingValue& o = outgoing[i];
          o.name = p.name;
          o.text = *text;
          o.textSize = size;
          o.offset = inlined;
        }
      } else {
        // An ASCII value is its own encoding: its parts are sent from the caller's string, which
        // outlives the call, and never copied whole.
        const std::string& value = std::get<std::string>(v);
        std::string encoded = row::isAscii(value) ? std::string() : row::encodeString(value);
        const std::string_view source = encoded.empty() ? std::string_view(value) : std::string_view(encoded);
        const std::string_view rest = rw.payload(source);
        if (!rest.empty()) {
          OutgoingValue& o = outgoing[i];
          o.name = p.name;
          const std::size_t at = source.size() - rest.size();
          o.encoded = std::move(encoded);
          // The view is rebuilt from o.encoded after the move, because a moved string may hold its
          // bytes elsewhere (for example in a short-string buffer); at is where the row's part
          // ended.
          o.rest = (o.encoded.empty() ? std::string_view(value) : std::string_view(o.encoded)).substr(at);
        }
      }
    }
    // Every input must be used: a surplus value is an error, just as a missing one is above.
    if (next != inputs.size()) throw std::invalid_argument("more values than input parameters");
    command.rowCapacity = std::max(command.rowCapacity, rw.bytes().size());
    params += ",";
    appendData(params, static_cast<std::int64_t>(rw.bytes().size()), rw.bytes());
  }
  params += "]";
  send(request("execute", params));
  return readExecuteAnswer(command.handle, command.parameters, &command.rowCapacity, &outgoing);
}

Result Connection::executeUnprepared(const std::string& commandType, const std::string& text) {
  std::string params = "[{\"fields\":[-1,false,";
  appendQuoted(params, commandType);
  params += ',';
  appendQuoted(params, text);
  params += "]}]";
  send(request("execute", params));
  return readExecuteAnswer(-1, {}, nullptr, nullptr);
}

Result Connection::readExecuteAnswer(std::int64_t handle, const std::vector<ParameterInfo>& parameters,
                                     std::size_t* rowCapacity, Outgoing* outgoing) {
  // Both counters count per execute and are reset before the first answer is read.
  serverBlobRequests_ = 0;
  chunksSent_ = 0;
  Value answer;
  const OutgoingValue* lastSent = nullptr;
  for (;;) {
    try {
      answer = readAnswer(true);
    } catch (const ConnectionTimedOut&) {
      const std::string waited = describeTimeout(options_.readTimeout);
      if (lastSent)
        throw ProtocolError("the server did not ask for the next part of parameter " + lastSent->name + " within " +
                            waited + " after part " + std::to_string(lastSent->partsSent) +
                            " (it may be waiting for a part it never asked for with more_blob)");
      throw ProtocolError("no answer from the server within " + waited);
    }
    // Each more_blob is served and the loop reads again; the first result or error ends it.
    if (answer.singleKey() != "more_blob") break;
    answerMoreBlob(only(answer, "more_blob"), outgoing, &lastSent);
  }
  Value result = expectResult(answer);
  Result r;
  r.connection_ = this;
  r.handle_ = handle;
  r.parameters_ = parameters;
  const Value* data = nullptr;
  const auto& items = result.items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string_view key = items[i].singleKey();
    if (key == "rows") {
      // The rows item must come first and must start with an integer; its value is not kept.
      if (i != 0) fail("rows must come first in an execute answer");
      integerAt(only(items[i], "rows"), 0);
    } else if (key == "data") {
      data = &only(items[i], "data");
    }
  }
  // An answer without a data object yields a Result with no fields.
  if (!data) return r;
  // The data count must equal the row's byte length; a negative count, which would mark a split
  // row, is refused.
  if (data->dataCount() < 0 || static_cast<std::size_t>(data->dataCount()) != data->dataBytes().size())
    fail("bad row block count");
  r.row_ = data->dataBytes();
  if (rowCapacity) *rowCapacity = std::max(*rowCapacity, r.row_.size());
  if (parameters.empty()) return r;  // an unprepared command: its row is not for us
  row::RowReader rr(r.row_);
  for (const ParameterInfo& p : parameters) {
    row::Field f = rr.next();
    Result::Field out;
    if (f.kind == row::Field::Kind::Null) {
      out.kind = Result::Field::Kind::Null;
    } else if (p.dataType == 4) {
      out.kind = Result::Field::Kind::Boolean;
      out.boolean = f.asBoolean();
    } else if (f.kind == row::Field::Kind::Inline) {
      out.kind = Result::Field::Kind::String;
      out.bytes.assign(f.payload);
      out.continues = f.continues;
    } else if (f.kind == row::Field::Kind::Blob) {
      out.kind = Result::Field::Kind::String;
      out.continues = true;
    } else {
      fail("unexpected field in the answer row for " + p.name);
    }
    // A direction-1 parameter must come back null.
    if (p.direction == 1 && out.kind != Result::Field::Kind::Null)
      fail("the answer row carries a value for in-parameter " + p.name);
    r.fields_.push_back(std::move(out));
  }
  if (!rr.atEnd()) fail("the answer row has more fields than parameters");
  return r;
}

void Connection::answerMoreBlob(const Value& request, Outgoing* outgoing, const OutgoingValue** lastSent) {
  ++serverBlobRequests_;
  if (request.items().size() != 5) fail("a server more_blob request has 5 elements");
  for (const Value& v : request.items()) v.asInteger();
  // Element 3 is the parameter ordinal, the same key execute used in outgoing.
  std::int64_t ordinal = request.items()[3].asInteger();
  auto it = outgoing && ordinal >= 0 ? outgoing->find(static_cast<std::size_t>(ordinal)) : Outgoing::iterator();
  if (!outgoing || ordinal < 0 || it == outgoing->end())
    fail("the server asked for the rest of a value that was sent whole");
  // The value's stream goes on where the last part ended. A part shorter than the chunk size
  // is the last one and says so with a negative count; after a full last part, the next
  // request gets an empty one.
  OutgoingValue& value = it->second;
  // The part size leaves kChunkOverhead bytes for the data object: bufferKBSize 32 gives 32768 -
  // 21 = 32747.
  const std::size_t chunk = options_.bufferKBSize * 1024 - kChunkOverhead;
  const std::uint64_t total = value.text ? value.textSize : value.rest.size();
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - value.offset));
  // With chunk 32747 and 40000 bytes left, the first part is full and not last, and the second
  // sends 7253 bytes with count -7253. With exactly 32747 left, the full part is not last, and the
  // next request gets n 0, sent with count 0.
  const bool last = n < chunk;
  std::string piece;
  std::string_view part;
  if (value.text) {
    piece.reserve(n);
    value.text->read(value.offset, n, piece);
    // A StreamedText that yields fewer bytes than its announced size fails the connection instead
    // of sending a short part under a wrong count.
    if (piece.size() != n) fail("parameter " + value.name + " ended before its announced size");
    part = piece;
  } else {
    part = value.rest.substr(static_cast<std::size_t>(value.offset), n);
  }
  std::string out;
  out.reserve(n + kChunkOverhead);
  // The count is written at the fixed width kCountWidth, so every part's overhead is exactly
  // kChunkOverhead: 9 + 9 + 1 + 2 = 21.
  appendData(out, last && n > 0 ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n), part, kCountWidth);
  send(std::move(out));
  value.offset += n;
  ++value.partsSent;
  ++chunksSent_;
  // After a part that is not the last, the server owes a request for the next one.
  *lastSent = last ? nullptr : &value;
}

void Connection::fetchMore(std::int64_t handle, std::size_t ordinal, std::string& out) {
  fetchMore(handle, ordinal, [&out](std::string_view part) {
    support::reserveForValue(out, out.size() + part.size(), std::numeric_limits<std::uint64_t>::max());
    out += part;
  });
}

void Connection::fetchMore(std::int64_t handle, std::size_t ordinal, const PartSink& sink) {
  // Each fetched value gets a fresh blob handle from the connection's counter.
  std::int64_t blob = nextBlobHandle_++;
  for (;;) {
    send(request("more_blob", "[" + std::to_string(handle) + "," + std::to_string(blob) + ",0," +
                                  std::to_string(ordinal) + ",true,0]"));
    Value result = expectResult(readAnswer(false));
    if (result.items().size() != 1) fail("a more_blob answer holds one data object");
    const Value& data = only(result.items()[0], "data");
    sink(data.dataBytes());
    // The loop ends on the first part whose count is zero or negative, which is the last-part
    // mark.
    if (data.dataCount() <= 0) break;
  }
}

void Connection::closeCommand(Command& command) {
  if (command.handle < 0) return;
  // Sent at once, not queued. prepared_ drops the entry with this handle, so call prepares the
  // method again next time, and handle -1 makes a second close do nothing.
  send(request("command_close", "[" + std::to_string(command.handle) + "]"));
  for (auto it = prepared_.begin(); it != prepared_.end(); ++it)
    if (it->second.handle == command.handle) {
      prepared_.erase(it);
      break;
    }
  command.handle = -1;
}

void Connection::disconnect() {
  if (!socket_) return;
  // The connect answer's first item is the session handle; without a connect answer, 0 is used.
  std::int64_t handle = connectAnswer_.isArray() ? connectAnswer_.items()[0].asInteger() : 0;
  try {
    // Commands are closed first, as the proxies that own them are freed before the connection.
    for (const auto& [text, command] : prepared_)
      queue(request("command_close", "[" + std::to_string(command.handle) + "]"));
    prepared_.clear();
    // send prepends the queued command_close requests, so they reach the server just before
    // disconnect; with a negative handle nothing is sent and they stay queued.
    if (handle >= 0) send(request("disconnect", "[" + std::to_string(handle) + "]"));
  } catch (...) {
    reader_.reset();
    stream_.reset();
    socket_.reset();
    throw;
  }
  // The socket is dropped whether or not the goodbye was sent.
  reader_.reset();
  stream_.reset();
  socket_.reset();
}

Result Connection::call(const std::string& classDotMethod, const std::vector<InValue>& inputs) {
  auto it = prepared_.find(classDotMethod);
  // The first call for a method prepares it and caches it under its name; later calls reuse that
  // command and its handle.
  if (it == prepared_.end()) it = prepared_.emplace(classDotMethod, prepare(classDotMethod)).first;
  return execute(it->second, inputs);
}

}  // namespace zuzudid::datasnap::client
