#pragma once
// A test client that behaves as the Delphi DataSnap client does on the wire, written from the
// protocol's description and sharing no code with the server or with our client library (its
// own socket, tokenizer and row bytes). What matters most is how it sends a split value: for
// every {"more_blob":[...]} the server writes during an execute it answers with exactly one
// {"data":[N,...]} part (32 747 bytes at most, count padded to 9 characters, negative for the
// last part, an empty last part after a full one) and goes back to reading the answer. It
// never sends a part it was not asked for, and every read has a deadline: a server that waits
// for more than it asked for makes the peer throw PeerTimeout instead of hanging the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuzudid::testpeer {

// The server sent nothing for the peer's timeout while the peer waited for it.
class PeerTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server closed the connection while the peer waited for bytes.
class PeerClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One value of the server's stream, as the peer's own reader sees it.
struct Node {
  enum class Kind { Null, Boolean, Number, String, Array, Object, Data } kind = Kind::Null;
  bool boolean = false;
  long long number = 0;  // Number; Data: the signed count
  std::string text;      // String: Latin-1 bytes; Data: the raw bytes
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;

  const Node* get(std::string_view key) const {
    for (const auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }
  // The key of a one-member object, or "".
  std::string key() const { return kind == Kind::Object && members.size() == 1 ? members[0].first : ""; }
  const Node& only() const { return members.at(0).second; }
};

// A field of the execute row the peer sends.
struct Arg {
  enum class Form { Null, Whole, Split, Blob } form = Form::Null;
  std::string bytes;            // the encoded value (ASCII/Latin-1 text in these tests)
  std::size_t inlineBytes = 0;  // Split: how many bytes go in the row

  static Arg null() { return {}; }
  static Arg whole(std::string s) { return {Form::Whole, std::move(s), 0}; }
  // Header 0x50: the first inlineBytes bytes in the row, the rest on request.
  static Arg split(std::string s, std::size_t inlineBytes) { return {Form::Split, std::move(s), inlineBytes}; }
  // Header 0x08: only the length in the row, every byte on request.
  static Arg blob(std::string s) { return {Form::Blob, std::move(s), 0}; }
};

// The row bytes of a list of fields.
inline std::string rowOf(const std::vector<Arg>& args) {
  std::string row;
  for (const Arg& a : args) {
    switch (a.form) {
      case Arg::Form::Null:
        row.push_back(static_cast<char>(0xC0));
        break;
      case Arg::Form::Whole:
        if (a.bytes.size() <= 31) {
          row.push_back(static_cast<char>(0x20 | a.bytes.size()));
        } else {
          if (a.bytes.size() > 0xFFFF) throw std::logic_error("a whole field holds at most 65535 bytes");
          row.push_back(static_cast<char>(0x10));
          row.push_back(static_cast<char>(a.bytes.size() >> 8));
          row.push_back(static_cast<char>(a.bytes.size() & 0xFF));
        }
        row += a.bytes;
        break;
      case Arg::Form::Split:
        if (a.inlineBytes > 0xFFFF || a.inlineBytes >= a.bytes.size()) throw std::logic_error("bad split");
        row.push_back(static_cast<char>(0x50));
        row.push_back(static_cast<char>(a.inlineBytes >> 8));
        row.push_back(static_cast<char>(a.inlineBytes & 0xFF));
        row.append(a.bytes, 0, a.inlineBytes);
        break;
      case Arg::Form::Blob:
        row.push_back(static_cast<char>(0x08));
        for (int shift = 24; shift >= 0; shift -= 8) row.push_back(static_cast<char>((a.bytes.size() >> shift) & 0xFF));
        break;
    }
  }
  return row;
}

// One {"more_blob":[Cmd,Blob,Row,Ordinal,RowHandle]} of the server and the part sent for it.
struct PartRequest {
  long long command = 0, blob = 0, row = 0, ordinal = 0, rowHandle = 0;
  long long sentCount = 0;  // the signed count of the part sent back
};

// A field of the answer row.
struct AnswerField {
  bool null = true;
  bool positive = false;  // tiny fields: the 0x40 bit (Boolean true)
  std::string bytes;      // the whole value, its more_blob rest included
};

struct Outcome {
  std::vector<PartRequest> requests;
  bool failed = false;  // an error answer
  std::string errorName, errorMessage;
  long long errorCode = 0;
  std::vector<AnswerField> fields;
  std::size_t answerFetches = 0;  // more_blob requests the peer made for split answer fields
};

struct Prepared {
  long long handle = -1;
  std::vector<int> directions;  // 1 in, 2 out, 3 in/out, 4 return
};

class DelphiPeer {
 public:
  static constexpr std::size_t kPartSize = 32747;  // 32 KiB write buffer less the object's frame

  // receiveBuffer: a fixed socket receive buffer (0: the system's, which grows as needed).
  // from: the loopback address to connect from ("127.0.0.2"; nullptr: the system's choice), so
  // that one test can play several client machines.
  explicit DelphiPeer(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      int receiveBuffer = 0, const char* from = nullptr)
      : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (fd_ >= 0 && from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error(std::string("peer: cannot bind to ") + from);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("peer: cannot connect to port " + std::to_string(port));
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~DelphiPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  DelphiPeer(const DelphiPeer&) = delete;
  DelphiPeer& operator=(const DelphiPeer&) = delete;

  int fd() const { return fd_; }
  void setTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  // Pad the counts of parts to 9 characters (as the Delphi writer does) or not.
  void setPadCounts(bool pad) { padCounts_ = pad; }

  // What every TSQLConnection does when it opens: filter handshake, connect, GetDatabase. The
  // metadata reader's reader_close waits to travel in front of the next request.
  void open() {
    send(std::string(5, '\x05'));
    if (receive(5) != std::string("\x06\x00\x00\x00\x00", 5)) throw std::runtime_error("peer: bad handshake answer");
    send(R"({"method":"connect","params":[{"DriverName":"DataSnap","HostName":"localhost","Port":"19541",)"
         R"("CommunicationProtocol":"tcp/ip","Filters":"{}","BufferKBSize":"32"}]})");
    Node connected = readObject();
    if (connected.key() != "result") throw std::runtime_error("peer: connect refused");
    getDatabase();
  }

  // The metadata query; returns the command handle the table names.
  long long getDatabase() {
    send(R"({"method":"execute","params":[{"fields":[-1,false,"Dbx.MetaData","GetDatabase"]}]})");
    Node answer = readObject();
    if (answer.key() != "result") throw std::runtime_error("peer: GetDatabase failed");
    const Node* table = nullptr;
    for (const Node& item : answer.only().items)
      if (item.key() == "table") table = &item.only();
    if (!table) throw std::runtime_error("peer: GetDatabase answer without a table");
    const Node& fields = table->items.at(0).only();
    Node rows = readObject();  // the table's rows follow as their own data object
    if (rows.key() != "data" || rows.only().number > 0) throw std::runtime_error("peer: GetDatabase rows");
    queued_ += R"({"method":"reader_close","params":[)" + std::to_string(fields.items.at(2).number) + "," +
               std::to_string(fields.items.at(0).number) + "]}";
    return fields.items.at(0).number;
  }

  Prepared prepare(const std::string& classDotMethod) {
    send(R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod",")" + classDotMethod + "\"]}");
    Node answer = readObject();
    if (answer.key() != "result") throw std::runtime_error("peer: prepare of " + classDotMethod + " failed");
    Prepared p;
    for (const Node& item : answer.only().items) {
      if (item.key() == "handle") p.handle = item.only().items.at(0).number;
      if (item.key() == "parameters")
        for (std::size_t i = 1; i < item.only().items.size(); ++i)
          p.directions.push_back(static_cast<int>(item.only().items[i].items.at(2).number));
    }
    return p;
  }

  void commandClose(long long handle) {
    send(R"({"method":"command_close","params":[)" + std::to_string(handle) + "]}");
  }

  // Executes a prepared command with one field per parameter, answers the server's more_blob
  // requests one part each, and reads the answer (fetching split answer fields).
  Outcome execute(long long handle, const std::vector<Arg>& args) {
    const std::string row = rowOf(args);
    std::string request = R"({"method":"execute","params":[{"handle":[)" + std::to_string(handle) + R"(]},{"data":[)" +
                          std::to_string(row.size()) + "," + row + "]}]}";
    send(request);
    return readExecuteAnswer(handle, args);
  }

  // An unprepared execute of a parameterless method.
  Outcome executeUnprepared(const std::string& classDotMethod) {
    send(R"({"method":"execute","params":[{"fields":[-1,false,"DataSnap.ServerMethod",")" + classDotMethod + "\"]}]}");
    return readExecuteAnswer(-1, {});
  }

  // The rest of an execute: more_blob requests, each answered with one part, then the answer.
  Outcome readExecuteAnswer(long long handle, const std::vector<Arg>& args) {
    Outcome out;
    std::vector<std::size_t> sent(args.size(), 0);  // bytes of each field sent so far
    for (std::size_t i = 0; i < args.size(); ++i)
      if (args[i].form == Arg::Form::Split) sent[i] = args[i].inlineBytes;
    for (;;) {
      Node answer = readObject();
      const std::string key = answer.key();
      if (key == "more_blob") {
        const auto& v = answer.only().items;
        if (v.size() != 5) throw std::runtime_error("peer: a more_blob request has 5 elements");
        PartRequest r{v[0].number, v[1].number, v[2].number, v[3].number, v[4].number, 0};
        if (r.ordinal < 0 || static_cast<std::size_t>(r.ordinal) >= args.size() ||
            (args[r.ordinal].form != Arg::Form::Split && args[r.ordinal].form != Arg::Form::Blob))
          throw std::runtime_error("peer: the server asked for field " + std::to_string(r.ordinal) +
                                   ", which was not split");
        const std::string& value = args[r.ordinal].bytes;
        std::size_t& offset = sent[r.ordinal];
        const std::size_t n = std::min(kPartSize, value.size() - offset);
        r.sentCount = n < kPartSize ? -static_cast<long long>(n) : static_cast<long long>(n);
        sendPart(r.sentCount, std::string_view(value).substr(offset, n));
        offset += n;
        out.requests.push_back(r);
        continue;
      }
      if (key == "error") {
        out.failed = true;
        const Node& e = answer.only();
        out.errorName = e.get("name") ? e.get("name")->text : "";
        out.errorCode = e.get("code") ? e.get("code")->number : 0;
        out.errorMessage = e.get("message") ? e.get("message")->text : "";
        return out;
      }
      if (key != "result") throw std::runtime_error("peer: unexpected object in an execute answer: " + key);
      for (const Node& item : answer.only().items)
        if (item.key() == "data") out.fields = readRow(handle, item.only().text, &out.answerFetches);
      return out;
    }
  }

  // The parts of a split answer field, fetched as a Delphi client reads the value.
  std::string fetchAnswerRest(long long handle, std::size_t ordinal, std::size_t* fetches) {
    std::string rest;
    const long long blob = nextBlob_++;
    for (;;) {
      send(R"({"method":"more_blob","params":[)" + std::to_string(handle) + "," + std::to_string(blob) + ",0," +
           std::to_string(ordinal) + ",true,0]}");
      ++*fetches;
      Node answer = readObject();
      if (answer.key() != "result" || answer.only().items.size() != 1 || answer.only().items[0].key() != "data")
        throw std::runtime_error("peer: bad more_blob answer");
      const Node& data = answer.only().items[0].only();
      rest += data.text;
      if (data.number <= 0) return rest;
    }
  }

  // Sends bytes as they are, after anything queued.
  void send(std::string_view bytes) {
    std::string all = std::move(queued_);
    queued_.clear();
    all.append(bytes.data(), bytes.size());
    std::string_view rest(all);
    while (!rest.empty()) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) throw PeerClosed("peer: send failed");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // One part, as the Delphi writer frames it.
  void sendPart(long long count, std::string_view bytes) {
    std::string c = std::to_string(count);
    if (padCounts_ && c.size() < 9) c.append(9 - c.size(), ' ');
    std::string out = "{\"data\":[" + c + ",";
    out.append(bytes.data(), bytes.size());
    out += "]}";
    send(out);
  }

  // Exactly n bytes.
  std::string receive(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      if (pos_ == buffered_.size()) fill();
      std::size_t k = std::min(n - out.size(), buffered_.size() - pos_);
      out.append(buffered_, pos_, k);
      pos_ += k;
    }
    return out;
  }

  // True when the server closes the connection within the timeout without sending anything
  // more; false when bytes arrive; PeerTimeout when it stays open and silent.
  bool closedByServer() {
    if (pos_ < buffered_.size()) return false;
    try {
      fill();
    } catch (const PeerClosed&) {
      return true;
    }
    return false;
  }

  // One top-level object of the server, read the way the Delphi client reads: no blanks (but
  // the padding after a part's count), an error object ends at its inner closing brace.
  Node readObject() {
    if (peekByte() != '{') throw std::runtime_error(std::string("peer: expected '{', found '") + peekChar() + "'");
    return readObjectValue(true);
  }

 private:
  void fill() {
    if (pos_ > 0) {
      buffered_.erase(0, pos_);
      pos_ = 0;
    }
    pollfd p{fd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        throw PeerTimeout("peer: the server sent nothing for " + std::to_string(timeout_.count()) + " ms");
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw PeerClosed("peer: the server closed the connection");
      buffered_.append(chunk, static_cast<std::size_t>(n));
      return;
    }
  }
  unsigned char peekByte() {
    if (pos_ == buffered_.size()) fill();
    return static_cast<unsigned char>(buffered_[pos_]);
  }
  char peekChar() { return static_cast<char>(peekByte()); }
  unsigned char take() {
    unsigned char c = peekByte();
    ++pos_;
    return c;
  }
  void expect(char c) {
    if (take() != static_cast<unsigned char>(c)) throw std::runtime_error(std::string("peer: expected '") + c + "'");
  }

  Node readValue() {
    const char c = peekChar();
    if (c == '{') return readObjectValue(false);
    Node n;
    if (c == '[') {
      n.kind = Node::Kind::Array;
      take();
      if (peekChar() == ']') {
        take();
        return n;
      }
      for (;;) {
        n.items.push_back(readValue());
        const char d = static_cast<char>(take());
        if (d == ']') return n;
        if (d != ',') throw std::runtime_error("peer: expected ',' or ']' in an array");
      }
    }
    if (c == '"') {
      n.kind = Node::Kind::String;
      n.text = readString();
      return n;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      n.kind = Node::Kind::Number;
      n.number = readNumber();
      return n;
    }
    std::string word;
    while (peekChar() >= 'a' && peekChar() <= 'z') word.push_back(static_cast<char>(take()));
    if (word == "true" || word == "false") {
      n.kind = Node::Kind::Boolean;
      n.boolean = word == "true";
      return n;
    }
    if (word == "null") return n;
    throw std::runtime_error(std::string("peer: unexpected '") + c + "'");
  }

  Node readObjectValue(bool topLevel) {
    Node n;
    n.kind = Node::Kind::Object;
    expect('{');
    if (peekChar() == '}') {
      take();
      return n;
    }
    for (;;) {
      std::string key = readString();
      expect(':');
      Node value = key == "data" && peekChar() == '[' ? readData() : readValue();
      n.members.emplace_back(std::move(key), std::move(value));
      if (topLevel && n.members.size() == 1 && n.members[0].first == "error") return n;
      const char d = static_cast<char>(take());
      if (d == '}') return n;
      if (d != ',') throw std::runtime_error("peer: expected ',' or '}' in an object");
    }
  }

  Node readData() {
    Node n;
    n.kind = Node::Kind::Data;
    expect('[');
    n.number = readNumber();
    while (peekChar() == ' ') take();
    expect(',');
    n.text = receive(static_cast<std::size_t>(n.number < 0 ? -n.number : n.number));
    expect(']');
    return n;
  }

  long long readNumber() {
    std::string digits;
    if (peekChar() == '-') digits.push_back(static_cast<char>(take()));
    while (peekChar() >= '0' && peekChar() <= '9') digits.push_back(static_cast<char>(take()));
    if (digits.empty() || digits == "-") throw std::runtime_error("peer: expected a number");
    return std::stoll(digits);
  }

  std::string readString() {
    expect('"');
    std::string s;
    for (;;) {
      unsigned char c = take();
      if (c == '"') return s;
      if (c != '\\') {
        s.push_back(static_cast<char>(c));
        continue;
      }
      unsigned char e = take();
      switch (e) {
        case 'n':
          s.push_back('\n');
          break;
        case 'r':
          s.push_back('\r');
          break;
        case 't':
          s.push_back('\t');
          break;
        case 'b':
          s.push_back('\b');
          break;
        case 'f':
          s.push_back('\f');
          break;
        case 'u': {
          unsigned v = std::stoul(receive(4), nullptr, 16);
          if (v < 0x100) {
            s.push_back(static_cast<char>(v));
          } else {  // beyond Latin-1: UTF-8, enough for messages
            if (v < 0x800) {
              s.push_back(static_cast<char>(0xC0 | (v >> 6)));
            } else {
              s.push_back(static_cast<char>(0xE0 | (v >> 12)));
              s.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
            }
            s.push_back(static_cast<char>(0x80 | (v & 0x3F)));
          }
          break;
        }
        default:
          s.push_back(static_cast<char>(e));
          break;
      }
    }
  }

  // The answer row: one field per parameter; split fields are completed by more_blob.
  std::vector<AnswerField> readRow(long long handle, const std::string& row, std::size_t* fetches) {
    std::vector<AnswerField> fields;
    std::size_t i = 0;
    while (i < row.size()) {
      const unsigned char h = static_cast<unsigned char>(row[i++]);
      AnswerField f;
      if (h & 0x80) {
        fields.push_back(f);
        continue;
      }
      f.null = false;
      if (h & 0x20) {
        const std::size_t n = h & 0x1F;
        f.positive = (h & 0x40) != 0;
        f.bytes = row.substr(i, n);
        i += n;
      } else if (h & 0x10) {
        const std::size_t n = (static_cast<unsigned char>(row.at(i)) << 8) | static_cast<unsigned char>(row.at(i + 1));
        f.bytes = row.substr(i + 2, n);
        i += 2 + n;
        if (h & 0x40) f.bytes += fetchAnswerRest(handle, fields.size(), fetches);
      } else {
        throw std::runtime_error("peer: unexpected answer field header " + std::to_string(h));
      }
      fields.push_back(std::move(f));
    }
    return fields;
  }

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  bool padCounts_ = true;
  std::string buffered_;
  std::size_t pos_ = 0;
  std::string queued_;
  long long nextBlob_ = 1;
};

}  // namespace zuzudid::testpeer
