#pragma once
// The event loop of the server's HTTP listeners (the monitoring listener and the HTTPS door):
// one thread reads and writes every connection (epoll, sockets non-blocking, TLS through
// OpenSSL on the same non-blocking sockets), so a client that sends slowly or not at all holds
// no thread. Only complete requests reach the handler, which answers from threads of its own;
// the loop sends the answer (from memory, or from a file piece by piece). The connection then
// stays open for the next request (HTTP/1.1 persistent connections) unless the client asked to
// close it (Connection: close, or HTTP/1.0 without Connection: keep-alive) or its request was
// refused before its body was read. Requests a client sends at once are answered in turn.
//
// Deadlines: the request line and headers must arrive within headerTime of the connection
// (TLS handshake included), or of the last answer on a connection kept open; a body must keep coming, each piece within
// bodyIdleTime of the last (0: the whole request within headerTime); the answer must be taken within answerTime. A body
// larger than memoryBodyBytes goes to an unnamed file in spoolFolder as it arrives. Connections are capped per address
// and in all; a new connection past a cap takes the place of the oldest one that has not yet sent its whole request (of
// that address, or of any; a connection kept open that waits for its next request is one of them), so that idle sockets
// cannot shut other clients out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings.h"
#include "support/file_descriptor.h"

namespace zuzudid::service {

// The key of a spooled body: what goes to the file is enciphered (AES-256-CTR under a key made
// for the one request and held only in memory), so that a password in the body never lies on a
// disk in the clear. CTR lets any range be read back on its own.
class SpoolCipher {
 public:
  SpoolCipher();  // a fresh random key and nonce
  ~SpoolCipher();
  SpoolCipher(const SpoolCipher&) = delete;
  SpoolCipher& operator=(const SpoolCipher&) = delete;
  // Enciphers (or deciphers: the same) size bytes that lie at offset of the body, in place.
  void apply(std::uint64_t offset, unsigned char* data, std::size_t size) const;

 private:
  unsigned char key_[32];
  unsigned char nonce_[8];
};

struct HttpRequest {
  std::string method;                                        // "GET", "POST", ...
  std::string target;                                        // as sent: path and query
  std::string path;                                          // target without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string peerAddress;
  unsigned peerPort = 0;
  bool tls = false;
  std::uint64_t bodyLength = 0;
  std::string body;                  // the body when it was kept in memory
  support::FileDescriptor bodyFile;  // else the file that holds it, enciphered by bodyCipher
  std::shared_ptr<SpoolCipher> bodyCipher;
  // Where the handler's body marker starts in the body, in order, noted as the body arrived;
  // marked is false when no marker was asked or it came too often to be noted.
  std::vector<std::uint64_t> markers;
  bool marked = false;

  // The value of a header (name in lower case); null when absent.
  const std::string* header(const std::string& lowerName) const;
};

struct HttpAnswer {
  int status = 200;
  std::string contentType = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;  // more header lines
  std::string body;
  support::FileDescriptor file;  // when open, the body is this file's first fileSize bytes
  std::uint64_t fileSize = 0;
};

// "text/plain" answer of a status and a message.
HttpAnswer plainAnswer(int status, std::string body);
// The reason phrase of a status code.
const char* reasonPhrase(int status);

// Hands the answer of a request back to the loop; may be called from any thread, once.
using HttpReply = std::function<void(HttpAnswer)>;

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // On the loop thread, with the headers in: an answer refuses the request before its body is
  // read (403, 404, 413, ...); nullopt reads on. maxBody: the largest body this request may have.
  virtual std::optional<HttpAnswer> admit(const HttpRequest& request, std::uint64_t& maxBody) = 0;
  // On the loop thread, with the whole request: must not block; runs the work elsewhere and
  // calls reply when done.
  virtual void handle(HttpRequest request, HttpReply reply) = 0;
  // On the loop thread, for an admitted request with a body: a text whose every place in the
  // body the loop notes while the body arrives (HttpRequest::markers), so that the handler
  // finds it without reading the body again; "" for none.
  virtual std::string bodyMarker(const HttpRequest& /*request*/) { return {}; }
  // The answer of a request the loop itself refuses (403, 413, 431, ...): plain text unless
  // the handler has a form of its own.
  virtual HttpAnswer refusal(int status, const std::string& message) { return plainAnswer(status, message + "\n"); }
};

struct HttpLoopLimits {
  std::chrono::milliseconds headerTime{5000};
  std::chrono::milliseconds bodyIdleTime{0};
  std::chrono::milliseconds answerTime{5000};
  std::chrono::milliseconds longestHandling{30000};  // then the connection is closed
  unsigned connectionsPerAddress = 8;
  unsigned connections = 64;
  std::size_t largestHeaders = 8192;
  std::size_t memoryBodyBytes = 64 * 1024;
  std::string spoolFolder;  // for larger bodies; ends with "/"
};

// A TLS server context from a PEM certificate chain and key. Throws std::runtime_error naming
// the file that cannot be used.
class TlsContext;
std::shared_ptr<TlsContext> loadTlsContext(const std::string& certificateFile, const std::string& keyFile);

class HttpLoop {
 public:
  // name: how log lines and errors call the listener ("metrics listener"); setting: the setting
  // that names its address. tls: null for plain HTTP.
  HttpLoop(std::string name, std::string setting, HttpHandler& handler, HttpLoopLimits limits,
           std::vector<NetworkRange> allowedNetworks, std::shared_ptr<TlsContext> tls = nullptr);
  ~HttpLoop();  // stop()
  HttpLoop(const HttpLoop&) = delete;
  HttpLoop& operator=(const HttpLoop&) = delete;

  // Listening when it returns; throws std::system_error naming the setting when it cannot bind.
  void start(const std::string& host, std::uint16_t port);
  void stop();
  std::uint16_t port() const { return port_; }
  // Peers admitted from now on (a reload of ALLOWED_NETWORKS).
  void changeAllowedNetworks(std::vector<NetworkRange> networks);

 private:
  class Loop;
  bool allowed(const std::string& address) const;
  std::string name_;
  std::string setting_;
  HttpHandler& handler_;
  HttpLoopLimits limits_;
  mutable std::mutex networksMutex_;  // guards allowedNetworks_
  std::vector<NetworkRange> allowedNetworks_;
  std::shared_ptr<TlsContext> tls_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Loop> loop_;
};

// True when address (text) lies in one of the ranges.
bool addressAllowed(const std::string& address, const std::vector<NetworkRange>& ranges);
// True for 127.0.0.0/8 and ::1.
bool isLoopbackAddress(const std::string& address);

}  // namespace zuzudid::service
