/*
 * Runs an HTTP/1.1 server, plain or over TLS, on one listening socket, with one epoll thread for
 * each started HttpLoop. Each connection moves through the phases Handshake (TLS only), Headers,
 * Body, Waiting and Writing, and returns to Headers when it is kept alive. Bodies larger than
 * memoryBodyBytes are spooled to an unnamed temporary file, encrypted under a fresh AES-256-CTR
 * key for each request. A whole request goes to the HttpHandler, whose threads hand answers back
 * through a mutex-guarded Mailbox and an eventfd that wakes the loop. Caps per address and in
 * total make room by closing the oldest connection still reading, and deadlines are checked after
 * every round of events.
 */
#include "service/http_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "support/log.h"
#include "support/secret_memory.h"
#include "text/text.h"

namespace zuzudid::service {

// Owns one SSL_CTX and frees it when destroyed; it cannot be copied, so loadTlsContext shares it
// through a shared_ptr.
class TlsContext {
 public:
  explicit TlsContext(SSL_CTX* context) : context_(context) {}
  ~TlsContext() { SSL_CTX_free(context_); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* get() const { return context_; }

 private:
  SSL_CTX* context_;
};

namespace {

using Clock = std::chrono::steady_clock;
// The epoll data of the listener and of the eventfd; connection ids start at 2 (nextId_), so they
// never collide with these two.
constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kWakeId = 1;
// Also the size of the loop's single read buffer, which all connections share because only the
// loop thread reads.
constexpr std::size_t kPiece = 256 * 1024;  // of a request read, or of an answer's file sent
constexpr std::size_t kMostMarkers = 4096;  // past that many, a body's markers are not noted

// Drains OpenSSL's error queue, joining the entries with "; ". Draining also empties the queue, so
// a later call does not report errors left from this one.
std::string openSslErrors() {
  std::string text;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown TLS error" : text;
}

// The peer's address as text and its port; an IPv4 peer of an IPv6 socket in its IPv4 form.
std::pair<std::string, unsigned> peerOf(const sockaddr_storage& peer) {
  // Starts empty, so an unknown address family gives "" and port 0.
  char text[INET6_ADDRSTRLEN] = "";
  unsigned port = 0;
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
      ::inet_ntop(AF_INET, v6.sin6_addr.s6_addr + 12, text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  return {text, port};
}

// bodyLength is passed in apart from the body, so a HEAD answer or a file answer still states its
// full length. For example, status 404 with body "no" and keepAlive false gives "HTTP/1.1 404 Not
// Found", Content-Type, "Content-Length: 2", "Connection: close", then the handler's headers and a
// blank line.
std::string headText(const HttpAnswer& a, std::uint64_t bodyLength, bool keepAlive) {
  std::string text = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonPhrase(a.status) +
                     "\r\nContent-Type: " + a.contentType + "\r\nContent-Length: " + std::to_string(bodyLength) +
                     (keepAlive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n");
  for (const auto& [name, value] : a.headers) text += name + ": " + value + "\r\n";
  return text + "\r\n";
}

// Answers handed back by the handler's threads, for the loop to send. Outlives the loop, so a
// reply that comes after the stop goes nowhere.
struct Mailbox {
  std::mutex mutex;
  // Set false by ~Loop under the mutex, so a later post drops its answer instead of writing to a
  // wake descriptor that is closing.
  bool open = true;
  int wake = -1;
  // Pairs of connection id and answer, drained all at once by takeAnswers.
  std::vector<std::pair<std::uint64_t, HttpAnswer>> answers;
  // Appends under the lock and adds one to the eventfd counter. Several posts before the loop
  // wakes only raise the counter, and the loop's single read and drain takes them all.
  void post(std::uint64_t id, HttpAnswer answer) {
    const std::lock_guard lock(mutex);
    if (!open) return;
    answers.emplace_back(id, std::move(answer));
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
};

// State of one accepted socket, owned by connections_ through a unique_ptr.
struct Connection {
  enum class Phase { Handshake, Headers, Body, Waiting, Writing };
  support::FileDescriptor fd;
  SSL* ssl = nullptr;
  std::string address;
  unsigned port = 0;
  Phase phase = Phase::Headers;
  // Set for each phase from headerTime, bodyIdleTime, longestHandling or answerTime; expire closes
  // the connection once it has passed.
  Clock::time_point deadline;
  std::string in;  // the head; after a request, what the client sent past it (the next one)
  HttpRequest request;
  bool headOnly = false;   // of the request being answered: a HEAD
  bool keepAlive = false;  // of the request being answered: the connection stays open after it
  // Body bytes kept so far, up to request.bodyLength. It is also the body offset of the next
  // bytes, for the cipher and for the markers.
  std::uint64_t bodyReceived = 0;
  std::string marker;      // the handler's body marker, while the body comes
  std::string markerTail;  // the body's last bytes, for a marker that straddles two pieces
  std::string out;         // what is to be sent: the head, then pieces of the file
  // How many bytes of out have been transmitted.
  std::size_t sent = 0;
  support::FileDescriptor file;
  // Bytes of the answer's file still to send. The answer is complete when out is sent and this is
  // 0.
  std::uint64_t fileLeft = 0;
  std::uint64_t fileOffset = 0;
  // The body runs before the members are destroyed, so the SSL object is freed while its
  // descriptor is still open.
  ~Connection() {
    support::wipe(in);  // may hold the body of a request that came after the last one
    support::wipe(markerTail);
    if (ssl != nullptr) SSL_free(ssl);
  }
};

// Outcome of receive or transmit: Done with a count, Again when the socket would block, Ended on
// an orderly close by the peer, Failed on any other error.
enum class Io { Done, Again, Ended, Failed };

}  // namespace

// Each instance draws its own random key and nonce; readHead makes one for each spooled body. It
// throws when no random bytes can be had.
SpoolCipher::SpoolCipher() {
  if (RAND_bytes(key_, sizeof key_) != 1 || RAND_bytes(nonce_, sizeof nonce_) != 1)
    throw std::runtime_error("no random bytes for a spool key: " + openSslErrors());
}

// Clears the key material before the memory is released.
SpoolCipher::~SpoolCipher() {
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(nonce_, sizeof nonce_);
}

// XORs AES-256-CTR keystream into data as if data began at byte offset of one stream, so the same
// call both encrypts and decrypts. Pieces written one after another with rising offsets therefore
// read back as one stream.
void SpoolCipher::apply(std::uint64_t offset, unsigned char* data, std::size_t size) const {
  if (size == 0) return;
  // Fetched once: looking the cipher up again for every piece costs more than a small piece.
  static EVP_CIPHER* const aes256Ctr = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  unsigned char iv[16];
  std::memcpy(iv, nonce_, 8);
  const std::uint64_t block = offset / 16;
  // Counter block = 8-byte nonce, then the block number offset/16 big-endian. For example, offset
  // 100 gives block 6 and starts 4 bytes into that block.
  for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<unsigned char>(block >> (56 - 8 * i));
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (aes256Ctr == nullptr || context == nullptr || EVP_EncryptInit_ex(context, aes256Ctr, nullptr, key_, iv) != 1) {
    EVP_CIPHER_CTX_free(context);
    throw std::runtime_error("AES-256-CTR is not available: " + openSslErrors());
  }
  int out = 0;
  unsigned char skip[16];
  const int into = static_cast<int>(offset % 16);
  // The bytes pushed through here only advance the keystream to the offset within the block; their
  // output is thrown away.
  if (into > 0) EVP_EncryptUpdate(context, skip, &out, skip, into);  // to the byte within the block
  for (std::size_t done = 0; done < size;) {
    // EVP_EncryptUpdate takes an int length, so large sizes go in pieces of at most 2^30.
    const int piece = static_cast<int>(std::min<std::size_t>(size - done, 1 << 30));
    EVP_EncryptUpdate(context, data + done, &out, data + done, piece);
    done += static_cast<std::size_t>(piece);
  }
  EVP_CIPHER_CTX_free(context);
}

// Linear search that returns the first match. readHead stores names lowercased, so callers pass a
// lowercase name. Null means the header is absent.
const std::string* HttpRequest::header(const std::string& lowerName) const {
  for (const auto& [name, value] : headers)
    if (name == lowerName) return &value;
  return nullptr;
}

// Sets only status and body; every other field keeps its default.
HttpAnswer plainAnswer(int status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Any status not listed gets "Internal Server Error" as its phrase, while headText still writes
// the status number it was given.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

// Parses the text as IPv4, then as IPv6, and asks each range with the matching family flag. Text
// that does not parse, or an empty list, gives false.
bool addressAllowed(const std::string& address, const std::vector<NetworkRange>& ranges) {
  unsigned char v4[4];
  unsigned char v6[16];
  const bool isV4 = ::inet_pton(AF_INET, address.c_str(), v4) == 1;
  const bool isV6 = !isV4 && ::inet_pton(AF_INET6, address.c_str(), v6) == 1;
  for (const NetworkRange& range : ranges) {
    if (isV4 && range.contains(v4, false)) return true;
    if (isV6 && range.contains(v6, true)) return true;
  }
  return false;
}

// True for any 127.x.y.z, for ::1, and for 127.x.y.z written v4-mapped.
bool isLoopbackAddress(const std::string& address) {
  unsigned char v4[4];
  unsigned char v6[16];
  if (::inet_pton(AF_INET, address.c_str(), v4) == 1) return v4[0] == 127;
  if (::inet_pton(AF_INET6, address.c_str(), v6) == 1) {
    const auto* a = reinterpret_cast<const in6_addr*>(v6);
    return IN6_IS_ADDR_LOOPBACK(a) || (IN6_IS_ADDR_V4MAPPED(a) && v6[12] == 127);
  }
  return false;
}

// The SSL_CTX is wrapped in TlsContext before anything can throw, so a failed load frees it. TLS
// 1.2 is the lowest version accepted.
std::shared_ptr<TlsContext> loadTlsContext(const std::string& certificateFile, const std::string& keyFile) {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) throw std::runtime_error("TLS: " + openSslErrors());
  auto context = std::make_shared<TlsContext>(raw);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // transmit retries after WANT_WRITE from c.out.data() + c.sent, which may be another pointer and
  // length. A partial SSL_write is counted into c.sent by writeTo.
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(raw, certificateFile.c_str()) != 1)
    throw std::runtime_error("TLS certificate file " + certificateFile + " cannot be used: " + openSslErrors());
  if (SSL_CTX_use_PrivateKey_file(raw, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("TLS key file " + keyFile + " cannot be used: " + openSslErrors());
  if (SSL_CTX_check_private_key(raw) != 1)
    throw std::runtime_error("TLS key file " + keyFile + " does not match the certificate " + certificateFile);
  return context;
}

// One running server: the constructor starts thread_ and the destructor stops and joins it.
// Connection state is used only on that thread; other threads touch only mailbox_ (under its
// mutex) and stopping_ (atomic).
class HttpLoop::Loop {
 public:
  // Both descriptors are registered before the thread starts, so run never waits on a set lacking
  // them. A failed epoll or eventfd throws before any thread exists.
  Loop(const HttpLoop& owner, support::FileDescriptor listener)
      : owner_(owner),
        limits_(owner.limits_),
        listener_(std::move(listener)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        mailbox_(std::make_shared<Mailbox>()) {
    if (!epoll_ || !wake_) throw std::system_error(errno, std::generic_category(), owner_.name_ + ": epoll");
    mailbox_->wake = wake_.get();
    watch(listener_.get(), kListenerId, EPOLLIN);
    watch(wake_.get(), kWakeId, EPOLLIN);
    thread_ = std::thread([this] { run(); });
  }
  // Closes the mailbox first so later posts are dropped, then writes the eventfd so a blocked
  // epoll_wait returns and run sees stopping_. After the join, destroying the members closes every
  // connection.
  ~Loop() {
    stopping_ = true;
    {
      const std::lock_guard lock(mailbox_->mutex);
      mailbox_->open = false;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

 private:
  // Level-triggered (no EPOLLET), so a pending connection or an unread wake count is reported
  // again at the next wait.
  void watch(int fd, std::uint64_t id, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &e) != 0)
      throw std::system_error(errno, std::generic_category(), owner_.name_ + ": epoll_ctl");
  }

  // One round waits until the nearest deadline, serves the events, then reads kept-alive
  // connections and closes late ones. An epoll_wait failure other than EINTR ends the thread; the
  // connections then stay until the Loop is destroyed.
  void run() {
    epoll_event events[64];
    while (!stopping_) {
      const int n = ::epoll_wait(epoll_.get(), events, 64, waitMilliseconds());
      if (n < 0 && errno != EINTR) {
        support::logMessage(support::LogPriority::Error, owner_.name_ + ": epoll_wait: " + std::strerror(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == kListenerId) {
          acceptAll();
        } else if (id == kWakeId) {
          // Reading resets the eventfd counter to zero, so the level-triggered wake is not
          // reported again for posts already drained.
          std::uint64_t count = 0;
          (void)!::read(wake_.get(), &count, sizeof count);
          takeAnswers();
        } else {
          serve(id, events[i].events);
        }
      }
      resumeAll();
      expire();
    }
  }

  // Connections that finished an answer and stay open: what their clients sent meanwhile (no new
  // event tells of it) is read now.
  void resumeAll() {
    // Repeats because reading a connection can finish another answer on the spot and queue its id
    // again. The swap sends those ids to a fresh vector, and the phase check skips connections
    // that have since closed or moved on.
    while (!resumed_.empty()) {
      std::vector<std::uint64_t> ids;
      ids.swap(resumed_);
      for (const std::uint64_t id : ids) {
        const auto it = connections_.find(id);
        if (it != connections_.end() && it->second->phase == Connection::Phase::Headers) readFrom(id, *it->second);
      }
    }
  }

  // At most one second, sooner if any connection's deadline is nearer; a deadline already past
  // gives 0, so expire runs at once. A deadline 250.3 ms away gives 251, rounded up so the wait
  // does not end just before it.
  int waitMilliseconds() const {
    auto earliest = Clock::now() + std::chrono::seconds(1);
    for (const auto& [id, c] : connections_) earliest = std::min(earliest, c->deadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
  }

  // Accepts until the queue is empty. A failure such as EMFILE returns, and the level-triggered
  // listener reports the waiting connection again.
  void acceptAll() {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      support::FileDescriptor fd(
          ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN: all taken; anything else (EMFILE): tried again at the next event
      }
      auto [address, port] = peerOf(peer);
      admit(std::move(fd), std::move(address), port);
    }
  }

  // The phases in which the client still owes bytes. Only these are closed to make room, so a
  // connection whose request is with the handler, or whose answer is being sent, is never evicted.
  static bool reading(const Connection& c) {
    return c.phase == Connection::Phase::Handshake || c.phase == Connection::Phase::Headers ||
           c.phase == Connection::Phase::Body;
  }

  // At a cap, the oldest reading connection (from this address for the per-address cap) is closed
  // to make room. If there is none, the new socket is dropped with fd. For example, with a
  // per-address cap of 4 and four connections all Waiting, the fifth is not admitted.
  void admit(support::FileDescriptor fd, std::string address, unsigned port) {
    if (perAddress_[address] >= limits_.connectionsPerAddress && !closeOldestReading(&address)) {
      if (perAddress_[address] == 0) perAddress_.erase(address);
      return;
    }
    if (connections_.size() >= limits_.connections && !closeOldestReading(nullptr)) return;
    auto c = std::make_unique<Connection>();
    c->fd = std::move(fd);
    c->address = std::move(address);
    c->port = port;
    // The header deadline also covers the TLS handshake.
    c->deadline = Clock::now() + limits_.headerTime;
    if (owner_.tls_) {
      c->ssl = SSL_new(owner_.tls_->get());
      // Returning here drops c before it is counted or watched, freeing its SSL object.
      if (c->ssl == nullptr || SSL_set_fd(c->ssl, c->fd.get()) != 1) return;
      SSL_set_accept_state(c->ssl);
      c->phase = Connection::Phase::Handshake;
    }
    const std::uint64_t id = nextId_++;
    epoll_event e{};
    // Registered once, edge-triggered, for both directions; the phase decides what proceed does
    // with an event. EPOLLRDHUP turns a half-close into an event, which a read then sees as Ended.
    e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    e.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->fd.get(), &e) != 0) return;
    // Counted only once the connection is in the epoll set, so every counted connection is in
    // connections_, and close undoes exactly one count.
    ++perAddress_[c->address];
    Connection& added = *connections_.emplace(id, std::move(c)).first->second;
    // Bytes may be there already; edge-triggered events only tell of new ones.
    proceed(id, added);
  }

  // Ids only grow, so the smallest is the oldest; 0 is never a connection id and so stands for
  // none. Each call scans every connection.
  bool closeOldestReading(const std::string* address) {
    std::uint64_t oldest = 0;
    for (const auto& [id, c] : connections_)
      if (reading(*c) && (address == nullptr || c->address == *address) && (oldest == 0 || id < oldest)) oldest = id;
    if (oldest == 0) return false;
    close(oldest);
    return true;
  }

  // Destroying the Connection releases its socket, file and buffers. An unknown id is ignored, so
  // a second close of the same id does nothing.
  void close(std::uint64_t id) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    const auto count = perAddress_.find(it->second->address);
    if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
    connections_.erase(it);  // closing the socket takes it out of the epoll set
  }

  // EPOLLERR closes at once. Any other event goes to proceed, which does nothing for a connection
  // in Waiting.
  void serve(std::uint64_t id, std::uint32_t events) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    if ((events & EPOLLERR) != 0) return close(id);
    proceed(id, *it->second);
  }

  // Moves the connection on as far as its socket allows.
  void proceed(std::uint64_t id, Connection& c) {
    if (c.phase == Connection::Phase::Handshake) {
      const int r = SSL_accept(c.ssl);
      if (r != 1) {
        const int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
        ERR_clear_error();
        return close(id);
      }
      c.phase = Connection::Phase::Headers;
    }
    if (c.phase == Connection::Phase::Headers || c.phase == Connection::Phase::Body) return readFrom(id, c);
    if (c.phase == Connection::Phase::Writing) return writeTo(id, c);
  }

  // kPiece fits an int, so the cast for SSL_read keeps the size. Clearing the error queue keeps
  // one connection's TLS error from showing up in another's message.
  Io receive(Connection& c, char* buffer, std::size_t size, std::size_t& got) {
    if (c.ssl != nullptr) {
      const int n = SSL_read(c.ssl, buffer, static_cast<int>(size));
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Io::Done;
      }
      const int e = SSL_get_error(c.ssl, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Io::Again;
      ERR_clear_error();
      return e == SSL_ERROR_ZERO_RETURN ? Io::Ended : Io::Failed;
    }
    for (;;) {
      const ssize_t n = ::recv(c.fd.get(), buffer, size, 0);
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Io::Done;
      }
      if (n == 0) return Io::Ended;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Io::Again : Io::Failed;
    }
  }

  // MSG_NOSIGNAL makes a vanished peer a Failed result (EPIPE) instead of a SIGPIPE. A TLS write
  // is capped at 2^30 to fit SSL_write's int length.
  Io transmit(Connection& c, const char* data, std::size_t size, std::size_t& put) {
    if (c.ssl != nullptr) {
      const int n = SSL_write(c.ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (n > 0) {
        put = static_cast<std::size_t>(n);
        return Io::Done;
      }
      const int e = SSL_get_error(c.ssl, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Io::Again;
      ERR_clear_error();
      return Io::Failed;
    }
    for (;;) {
      const ssize_t n = ::send(c.fd.get(), data, size, MSG_NOSIGNAL);
      if (n > 0) {
        put = static_cast<std::size_t>(n);
        return Io::Done;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Io::Again : Io::Failed;
    }
  }

  // Reads until the socket would block, as edge-triggered events require. Leftover bytes of the
  // last request are tried first, since they raise no event.
  void readFrom(std::uint64_t id, Connection& c) {
    // What a client sent past its last request is the start of its next one.
    if (c.phase == Connection::Phase::Headers && !c.in.empty() && !takeHead(id, c)) return;
    char* const buffer = readBuffer_.get();
    while (c.phase == Connection::Phase::Headers || c.phase == Connection::Phase::Body) {
      std::size_t got = 0;
      const Io io = receive(c, buffer, kPiece, got);
      if (io == Io::Again) return;
      // This also closes an idle connection whose client hung up between requests.
      if (io != Io::Done) return close(id);  // a request cut short is not answered
      if (c.phase == Connection::Phase::Headers) {
        c.in.append(buffer, got);
        if (!takeHead(id, c)) return;
      } else {
        // Renewed for each piece, so bodyIdleTime bounds silence rather than the whole upload.
        // When it is 0, the header deadline stays and must cover the body too.
        if (limits_.bodyIdleTime.count() > 0) c.deadline = Clock::now() + limits_.bodyIdleTime;
        if (!takeBody(id, c, buffer, got)) return;
      }
    }
  }

  // Takes the head once c.in holds it whole, and the body bytes that came with it. False when
  // the connection ended or moved on (answered, dispatched).
  bool takeHead(std::uint64_t id, Connection& c) {
    // Asks for more while there is no blank line and the head is within largestHeaders. With
    // largestHeaders 8192, 9000 bytes without a blank line, or a blank line at 8190 (8194 bytes in
    // all), both get 431 and close after it.
    const auto blank = c.in.find("\r\n\r\n");
    if (blank == std::string::npos && c.in.size() <= limits_.largestHeaders) return true;
    if (blank == std::string::npos || blank + 4 > limits_.largestHeaders) {
      c.keepAlive = false;
      answer(id, c, owner_.handler_.refusal(431, "request headers too large"));
      return false;
    }
    // rest is what came after the head: body bytes, and possibly the client's next request.
    std::string rest = c.in.substr(blank + 4);
    c.in.resize(blank + 4);
    // After a refusal, leftover bytes are kept as the next request only if the refused request had
    // no body. Otherwise they would be body bytes, which cannot be told apart from the next
    // request, so the connection closes.
    if (auto refusal = readHead(c)) {
      // Only a request without a body has been read whole; the bytes after it are the next one.
      if (c.request.bodyLength > 0) c.keepAlive = false;
      c.in.clear();
      if (c.keepAlive)
        c.in.swap(rest);
      else
        support::wipe(rest);
      answer(id, c, std::move(*refusal));
      return false;
    }
    c.in.clear();
    // A client that asked whether to send its body (curl does for a large one) would otherwise
    // wait a second or more for the go-ahead before each upload.
    if (rest.size() < c.request.bodyLength && expectsContinue(c.request)) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      std::size_t put = 0;
      // The whole line must go out in one call; a partial write counts as failure, since nothing
      // would finish it later.
      if (transmit(c, kContinue, sizeof kContinue - 1, put) != Io::Done || put != sizeof kContinue - 1) {
        close(id);  // 25 bytes an idle connection cannot take: the peer is gone
        return false;
      }
    }
    // A request without a body also passes through Body: takeBody with wanted 0 moves all of rest
    // into c.in and dispatches at once.
    c.phase = Connection::Phase::Body;
    if (limits_.bodyIdleTime.count() > 0) c.deadline = Clock::now() + limits_.bodyIdleTime;
    const bool more = takeBody(id, c, rest.data(), rest.size());
    support::wipe(rest);  // body bytes: may hold a password
    return more;
  }

  // Whether the connection stays open after the answer: HTTP/1.1 unless the client says
  // "Connection: close", HTTP/1.0 only when it says "Connection: keep-alive".
  static bool wantsKeepAlive(const std::string& version, const HttpRequest& r) {
    // Any version other than exactly "HTTP/1.1" starts as not kept. Every Connection header is
    // split at commas, trimmed and lowercased, and "close" anywhere wins: "Keep-Alive, Close"
    // gives false.
    bool keep = version == "HTTP/1.1";
    for (const auto& [name, value] : r.headers) {
      if (name != "connection") continue;
      std::size_t at = 0;
      while (at <= value.size()) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        std::string token = text::asciiLower(value.substr(at, comma - at));
        token.erase(0, token.find_first_not_of(" \t"));
        token.erase(token.find_last_not_of(" \t") + 1);
        if (token == "close") return false;
        if (token == "keep-alive") keep = true;
        at = comma + 1;
      }
    }
    return keep;
  }

  static bool expectsContinue(const HttpRequest& r) {
    for (const auto& [name, value] : r.headers)
      if (name == "expect" && text::asciiLower(value) == "100-continue") return true;
    return false;
  }

  // Request line and headers of c.in into c.request. A refusal when the request cannot be taken.
  std::optional<HttpAnswer> readHead(Connection& c) {
    // Checks run in this order: request line, headers (501 for Transfer-Encoding, 400 for a bad
    // length), allowed address (403), keep-alive, the handler's admit, size (413), spooling (503).
    // A refusal before keep-alive is decided leaves keepAlive false.
    HttpRequest& r = c.request;
    c.keepAlive = false;  // until the whole head is understood
    // c.in ends with the blank line, so a line end is always found.
    const std::size_t lineEnd = c.in.find("\r\n");
    const std::string requestLine = c.in.substr(0, lineEnd);
    const auto space = requestLine.find(' ');
    const auto space2 = requestLine.find(' ', space + 1);
    // "GET / HTTP/1.1" gives method "GET", target "/" and version "HTTP/1.1". Only the "HTTP/"
    // prefix of the version is checked here.
    if (space == std::string::npos || space2 == std::string::npos || requestLine.compare(space2 + 1, 5, "HTTP/") != 0)
      return owner_.handler_.refusal(400, "malformed request line");
    r.method = requestLine.substr(0, space);
    c.headOnly = r.method == "HEAD";
    r.target = requestLine.substr(space + 1, space2 - space - 1);
    r.path = r.target.substr(0, r.target.find('?'));
    r.peerAddress = c.address;
    r.peerPort = c.port;
    r.tls = c.ssl != nullptr;
    std::size_t at = lineEnd + 2;
    bool lengthGiven = false;
    // Stops at the blank line's final CRLF. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" (27 bytes),
    // the header line ends with at = 25 = 27 - 2.
    while (at < c.in.size() - 2) {
      const std::size_t end = c.in.find("\r\n", at);
      const std::string line = c.in.substr(at, end - at);
      at = end + 2;
      const auto colon = line.find(':');
      if (colon == std::string::npos) return owner_.handler_.refusal(400, "malformed header");
      std::string name = text::asciiLower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      if (name == "transfer-encoding") return owner_.handler_.refusal(501, "request bodies in parts are not taken");
      if (name == "content-length") {
        // Digits only and at most 15 of them, so stoull cannot overflow. A second Content-Length
        // is refused even if it is equal.
        if (value.empty() || value.size() > 15 || value.find_first_not_of("0123456789") != std::string::npos ||
            lengthGiven)
          return owner_.handler_.refusal(400, "malformed Content-Length");
        r.bodyLength = std::stoull(value);
        lengthGiven = true;
      }
      // Names lowercased and values trimmed, kept in arrival order with duplicates.
      r.headers.emplace_back(std::move(name), std::move(value));
    }
    // Checked against the current list at every request, so changeAllowedNetworks also reaches
    // kept-alive connections at their next request.
    if (!owner_.allowed(c.address)) return owner_.handler_.refusal(403, "address not in the allowed networks");
    c.keepAlive = wantsKeepAlive(requestLine.substr(space2 + 1), r);
    std::uint64_t maxBody = 0;
    // The handler may refuse, and it sets maxBody; left at 0, any body is refused with 413.
    if (auto refusal = owner_.handler_.admit(r, maxBody)) return refusal;
    if (r.bodyLength > maxBody) return owner_.handler_.refusal(413, "request body too large");
    if (r.bodyLength > limits_.memoryBodyBytes) {
      // O_TMPFILE creates a file with no name in spoolFolder, which goes away when its last
      // descriptor closes.
      int fd = ::open(limits_.spoolFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (fd < 0) {
        support::logMessage(support::LogPriority::Error, owner_.name_ + ": cannot spool a request body in " +
                                                             limits_.spoolFolder + ": " + std::strerror(errno));
        return owner_.handler_.refusal(503, "the server cannot take the body now");
      }
      r.bodyFile = support::FileDescriptor(fd);
      r.bodyCipher = std::make_shared<SpoolCipher>();
    }
    // A marker is asked for only when there is a body; an empty marker means none is looked for.
    c.marker = r.bodyLength > 0 ? owner_.handler_.bodyMarker(r) : std::string();
    r.marked = !c.marker.empty();
    support::wipe(c.markerTail);
    return std::nullopt;
  }

  // Adds received body bytes; dispatches once the body is whole. False when the connection
  // ended or moved on.
  bool takeBody(std::uint64_t id, Connection& c, char* data, std::size_t size) {
    // wanted is the body still owed. With bodyLength 10, 6 received and a 9-byte piece, wanted is
    // 4: the last 5 bytes become c.in and the 4 taken complete the body.
    HttpRequest& r = c.request;
    const std::uint64_t wanted = r.bodyLength - c.bodyReceived;
    if (size > wanted) {
      // What follows the body is the client's next request, read once this one is answered.
      c.in.assign(data + wanted, size - static_cast<std::size_t>(wanted));
      size = static_cast<std::size_t>(wanted);
    }
    if (size > 0) {
      // Markers are found before encryption, because apply overwrites data in place.
      noteMarkers(c, data, size);
      if (r.bodyFile) {
        // In place: the bytes were read into the loop's buffer, which is not looked at again.
        r.bodyCipher->apply(c.bodyReceived, reinterpret_cast<unsigned char*>(data), size);
        for (std::size_t done = 0; done < size;) {
          // Loops over short writes. A return of 0 is logged as ENOSPC.
          const ssize_t n = ::write(r.bodyFile.get(), data + done, size - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            support::logMessage(support::LogPriority::Error, owner_.name_ + ": cannot spool a request body: " +
                                                                 std::strerror(n < 0 ? errno : ENOSPC));
            // Answered from the Body phase, so answer drops keep-alive and the connection closes
            // after the refusal.
            answer(id, c, owner_.handler_.refusal(503, "the server cannot take the body now"));
            return false;
          }
          done += static_cast<std::size_t>(n);
        }
      } else {
        r.body.append(data, size);
      }
      c.bodyReceived += size;
    }
    // False once dispatched, so readFrom stops: the connection is now Waiting.
    if (c.bodyReceived < r.bodyLength) return true;
    dispatch(id, c);
    return false;
  }

  // Notes where the handler's marker starts in these body bytes (which lie at c.bodyReceived of
  // the body), also where it began in the piece before.
  static void noteMarkers(Connection& c, const char* data, std::size_t size) {
    // Records each marker's body offset. The tail holds the previous piece's last marker.size() -
    // 1 bytes: with marker "--ab", tail "--a" and a piece starting "bcd", the joined "--abcd"
    // matches at 0, noted at bodyReceived - 3. Only matches starting inside the tail are taken
    // from the joined text, so none is counted twice.
    HttpRequest& r = c.request;
    const std::string& m = c.marker;
    if (!r.marked) return;
    const auto note = [&r](std::uint64_t at) {
      // At the cap the list is emptied and marked cleared, so the handler is never given a partial
      // list.
      if (r.markers.size() == kMostMarkers) {
        r.marked = false;  // the handler reads the body instead
        std::vector<std::uint64_t>().swap(r.markers);
        return false;
      }
      r.markers.push_back(at);
      return true;
    };
    // The marker is not empty when marked is set. A one-byte marker gives keep 0 and an empty
    // tail.
    const std::size_t keep = m.size() - 1;
    if (!c.markerTail.empty()) {
      std::string joined = c.markerTail;
      joined.append(data, std::min(size, keep));
      bool full = false;
      for (auto at = joined.find(m); !full && at != std::string::npos && at < c.markerTail.size();
           at = joined.find(m, at + 1))
        full = !note(c.bodyReceived - c.markerTail.size() + at);
      support::wipe(joined);  // body bytes: may hold a password
      if (full) return;
    }
    // Stepping one byte past each hit also finds overlapping matches: "aa" in "aaa" is noted at 0
    // and 1.
    for (const char* at = data; (at = static_cast<const char*>(::memmem(at, static_cast<std::size_t>(data + size - at),
                                                                        m.data(), m.size()))) != nullptr;
         ++at)
      if (!note(c.bodyReceived + static_cast<std::uint64_t>(at - data))) return;
    // A piece at least keep long gives the tail its last keep bytes; a shorter one is appended and
    // the tail trimmed to keep.
    if (size >= keep) {
      c.markerTail.assign(data + size - keep, keep);
    } else {
      c.markerTail.append(data, size);
      if (c.markerTail.size() > keep) c.markerTail.erase(0, c.markerTail.size() - keep);
    }
  }

  // The spool file is rewound so the handler reads from the start. The callback holds the shared
  // mailbox and the id, not the loop, so any thread may call it, even after the loop is gone. If
  // expire closes the connection first, takeAnswers drops the answer.
  void dispatch(std::uint64_t id, Connection& c) {
    c.phase = Connection::Phase::Waiting;
    c.deadline = Clock::now() + limits_.longestHandling;
    support::wipe(c.markerTail);
    if (c.request.bodyFile) ::lseek(c.request.bodyFile.get(), 0, SEEK_SET);
    std::shared_ptr<Mailbox> mailbox = mailbox_;
    try {
      owner_.handler_.handle(std::move(c.request), [mailbox, id](HttpAnswer a) { mailbox->post(id, std::move(a)); });
    } catch (const std::exception& e) {
      support::logMessage(support::LogPriority::Error, owner_.name_ + ": " + e.what());
      answer(id, c, owner_.handler_.refusal(500, "internal error"));
    }
  }

  // Swapped out under the lock and sent outside it, so handler threads do not wait on sockets.
  // Answers for a missing connection, or one not Waiting, are dropped.
  void takeAnswers() {
    std::vector<std::pair<std::uint64_t, HttpAnswer>> answers;
    {
      const std::lock_guard lock(mailbox_->mutex);
      answers.swap(mailbox_->answers);
    }
    for (auto& [id, a] : answers) {
      const auto it = connections_.find(id);
      if (it != connections_.end() && it->second->phase == Connection::Phase::Waiting)
        answer(id, *it->second, std::move(a));
    }
  }

  void answer(std::uint64_t id, Connection& c, HttpAnswer a) {
    if (c.phase == Connection::Phase::Body) c.keepAlive = false;  // the rest of the body is not read
    const bool head = c.headOnly;                                 // c.request has gone to the handler
    // The full length is stated also for HEAD, which sends no body.
    const std::uint64_t length = a.file ? a.fileSize : a.body.size();
    c.out = headText(a, length, c.keepAlive);
    if (!head && !a.file) c.out += a.body;
    if (!head && a.file) {
      c.file = std::move(a.file);
      c.fileLeft = a.fileSize;
      c.fileOffset = 0;
    }
    c.sent = 0;
    c.phase = Connection::Phase::Writing;
    c.deadline = Clock::now() + limits_.answerTime;
    // Written at once: with edge-triggered events the socket may already be writable and report no
    // new edge.
    writeTo(id, c);
  }

  // Sends out (head and in-memory body) first, then the file: through sendfile on plain sockets,
  // and through pread into out, kPiece at a time, under TLS. When all is sent, a kept connection
  // waits for its next request; otherwise TLS is shut, the write side closed, and the connection
  // closed.
  void writeTo(std::uint64_t id, Connection& c) {
    for (;;) {
      if (c.sent == c.out.size()) {
        if (c.fileLeft == 0) break;
        if (c.ssl == nullptr) {
          // Plain HTTP: the kernel sends the file from the page cache, no copy passes through here.
          auto offset = static_cast<off_t>(c.fileOffset);
          // The kernel moves the local offset; the code advances by the returned count instead.
          // Each call is capped at 2^30 bytes.
          const ssize_t n = ::sendfile(c.fd.get(), c.file.get(), &offset,
                                       static_cast<std::size_t>(std::min<std::uint64_t>(c.fileLeft, 1 << 30)));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
          if (n <= 0) {
            // A file shorter than fileSize cannot meet the Content-Length already sent, so the
            // connection closes.
            if (n == 0)
              support::logMessage(support::LogPriority::Error,
                                  owner_.name_ + ": an answer's file ended before its length");
            return close(id);  // the peer is gone, or the file cannot be read
          }
          c.fileOffset += static_cast<std::uint64_t>(n);
          c.fileLeft -= static_cast<std::uint64_t>(n);
          c.deadline = Clock::now() + limits_.answerTime;
          continue;
        }
        // out is reused as the file's buffer once the head has gone, and sent is reset below.
        c.out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, c.fileLeft)));
        const ssize_t n = ::pread(c.file.get(), c.out.data(), c.out.size(), static_cast<off_t>(c.fileOffset));
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          support::logMessage(support::LogPriority::Error, owner_.name_ + ": cannot read an answer's file");
          return close(id);
        }
        c.out.resize(static_cast<std::size_t>(n));
        c.fileOffset += static_cast<std::uint64_t>(n);
        c.fileLeft -= static_cast<std::uint64_t>(n);
        c.sent = 0;
        // A client that takes its answer keeps its connection.
        c.deadline = Clock::now() + limits_.answerTime;
      }
      std::size_t put = 0;
      const Io io = transmit(c, c.out.data() + c.sent, c.out.size() - c.sent, put);
      // Continues from c.sent when EPOLLOUT reaches serve, then proceed.
      if (io == Io::Again) return;
      if (io != Io::Done) return close(id);
      c.sent += put;
    }
    if (c.keepAlive) return awaitNext(id, c);
    // The shutdown is not waited on; the connection closes right after.
    if (c.ssl != nullptr) SSL_shutdown(c.ssl);
    ::shutdown(c.fd.get(), SHUT_WR);
    close(id);
  }

  // The answer is out and the connection stays: it waits for the client's next request as a
  // new connection waits for its first, within headerTime, and counts against the caps the same.
  void awaitNext(std::uint64_t id, Connection& c) {
    // Clears what belonged to the finished request. c.in keeps what the client sent beyond it, and
    // the per-address count is unchanged.
    c.request = HttpRequest{};
    c.headOnly = false;
    c.keepAlive = false;
    c.bodyReceived = 0;
    std::string().swap(c.out);  // an idle connection holds no answer's buffer
    c.sent = 0;
    c.file.reset();
    c.fileLeft = 0;
    c.fileOffset = 0;
    c.phase = Connection::Phase::Headers;
    c.deadline = Clock::now() + limits_.headerTime;
    // Read on after the current events, not from here: a client that sent many requests at
    // once would otherwise be answered ever deeper down the stack.
    resumed_.push_back(id);
  }

  void expire() {
    const auto now = Clock::now();
    std::vector<std::uint64_t> late;
    // Ids are gathered first because close erases from connections_. Every phase has a deadline,
    // Waiting included.
    for (const auto& [id, c] : connections_)
      if (c->deadline <= now) late.push_back(id);
    for (const std::uint64_t id : late) close(id);
  }

  // Loop must not outlive its HttpLoop; ~HttpLoop destroys loop_ through stop() first.
  const HttpLoop& owner_;
  // Copied when started; the owner's later limits do not reach a running loop.
  const HttpLoopLimits limits_;
  support::FileDescriptor listener_;
  support::FileDescriptor epoll_;
  support::FileDescriptor wake_;
  std::shared_ptr<Mailbox> mailbox_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;  // by id
  // Open connections per peer address text; an entry is removed when it reaches 0.
  std::unordered_map<std::string, unsigned> perAddress_;
  std::uint64_t nextId_ = 2;                              // grows with every connection: the smallest is the oldest
  std::vector<std::uint64_t> resumed_;                    // kept open after an answer, to be read on
  std::unique_ptr<char[]> readBuffer_{new char[kPiece]};  // what a connection's read gives
  // Atomic because the destructor sets it on another thread while run reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

HttpLoop::HttpLoop(std::string name, std::string setting, HttpHandler& handler, HttpLoopLimits limits,
                   std::vector<NetworkRange> allowedNetworks, std::shared_ptr<TlsContext> tls)
    : name_(std::move(name)),
      setting_(std::move(setting)),
      handler_(handler),
      limits_(std::move(limits)),
      allowedNetworks_(std::move(allowedNetworks)),
      tls_(std::move(tls)) {
  // Caps of 0 become 1.
  limits_.connectionsPerAddress = std::max(limits_.connectionsPerAddress, 1u);
  limits_.connections = std::max(limits_.connections, 1u);
}

HttpLoop::~HttpLoop() { stop(); }

// Does nothing while a loop runs. host must be a numeric IPv4 or IPv6 address, since names are not
// resolved. Each failure throws with the name, host, port and setting.
void HttpLoop::start(const std::string& host, std::uint16_t port) {
  if (loop_) return;
  const std::string where = name_ + " on " + host + " port " + std::to_string(port);
  const auto fail = [&](int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what + " " + where + " (" + setting_ + ")");
  };
  sockaddr_storage address{};
  socklen_t length = 0;
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  // address is zeroed, so unused fields stay 0.
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    length = sizeof v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    length = sizeof v6;
  } else {
    fail(EINVAL, "address of");
  }
  support::FileDescriptor listener(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) fail(errno, "socket for");
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) fail(errno, "bind to");
  if (::listen(listener.get(), 128) != 0) fail(errno, "listen on");
  socklen_t bound = sizeof address;
  // Port 0 lets the kernel choose; getsockname reports the port chosen, and the requested port
  // stays if it fails.
  port_ = port;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &bound) == 0)
    port_ = ntohs(address.ss_family == AF_INET ? v4.sin_port : v6.sin6_port);
  loop_ = std::make_unique<Loop>(*this, std::move(listener));
}

// Destroying the Loop joins its thread and closes every connection; later answers are dropped by
// the closed mailbox.
void HttpLoop::stop() { loop_.reset(); }

bool HttpLoop::allowed(const std::string& address) const {
  // Called from the loop thread by readHead, while changeAllowedNetworks may run on another
  // thread.
  const std::lock_guard lock(networksMutex_);
  return addressAllowed(address, allowedNetworks_);
}

void HttpLoop::changeAllowedNetworks(std::vector<NetworkRange> networks) {
  const std::lock_guard lock(networksMutex_);
  // Replaces the whole list, in force from the next request head read.
  allowedNetworks_ = std::move(networks);
}

}  // namespace zuzudid::service
