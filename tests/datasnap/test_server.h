#pragma once
// A server on loopback with a small published class, and a raw socket for byte-exact checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "datasnap/datasnap.h"
#include "support/errors.h"

namespace zuzudid::datasnap::testing {

inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// "<length>:<FNV-1a of the bytes, 8 hex digits>": a short answer that shows a long value
// arrived whole and in order.
inline std::string summary(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  static const char* hex = "0123456789abcdef";
  std::string out = std::to_string(s.size()) + ":";
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(h >> shift) & 0xF]);
  return out;
}

// Counts what the methods see; shared by every session of one server.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  int inFlight = 0;
  int maxInFlight = 0;
  // Agrupar: callers wait until groupSize of them have arrived (a barrier per group);
  // groupSize 0 lets everyone through. A wait that lasts a minute counts as a failure.
  int groupSize = 0;
  int arrived = 0;
  int generation = 0;
  bool barrierTimedOut = false;
  std::atomic<int> instances{0};

  void release() {
    std::lock_guard lock(mutex);
    groupSize = 0;
    ++generation;
    changed.notify_all();
  }
};

// The published class of the tests. One instance per session.
class TZuzuDIDMetodos {
 public:
  explicit TZuzuDIDMetodos(Probe* probe) : probe_(probe) { ++probe_->instances; }
  int calls = 0;
  Probe* probe_;
};

inline std::shared_ptr<MethodTable> testMethods(Probe* probe) {
  auto table = std::make_shared<MethodTable>();
  auto cls =
      table->publish<TZuzuDIDMetodos>("TZuzuDIDMetodos", [probe] { return std::make_unique<TZuzuDIDMetodos>(probe); });
  cls.method("Eco", {in("Texto")}, Returns::String, [](TZuzuDIDMetodos&, Call& c) { c.setResult(c.string("Texto")); });
  cls.method("Assinar", {in("Entrada"), out("Saida")}, Returns::Boolean, [](TZuzuDIDMetodos&, Call& c) {
    c.set("Saida", "Assinatura \u2713 OK");
    c.setResult(true);
  });
  cls.method("Falhar", {in("Texto")}, Returns::String,
             [](TZuzuDIDMetodos&, Call&) -> void { throw std::runtime_error("Certificado n\u00e3o encontrado"); });
  cls.method("FalharComClasse", {}, Returns::Nothing, [](TZuzuDIDMetodos&, Call&) -> void {
    throw RemoteException("ExceptionSenhaIncorreta", "Senha incorreta");
  });
  cls.method("FalharNomeado", {}, Returns::Nothing, [](TZuzuDIDMetodos&, Call&) -> void {
    struct CertificadoAusente : support::NamedError {
      using support::NamedError::NamedError;
      const char* className() const noexcept override { return "ExceptionCertificadoNaoEncontrado"; }
    };
    throw CertificadoAusente("Certificado n\u00e3o encontrado");
  });
  // Large values both ways: the text back, reversed, with its length in an out parameter.
  cls.method("Inverter", {in("Texto"), out("Tamanho")}, Returns::String, [](TZuzuDIDMetodos&, Call& c) {
    std::string s = c.string("Texto");
    c.set("Tamanho", std::to_string(s.size()));
    c.setResult(std::string(s.rbegin(), s.rend()));
  });
  // The shape of the signing call: three strings in, the (here reversed) document back.
  cls.method("AssinarPDF", {in("prNomeTela"), in("prArquivo"), in("prDadosCertificados")}, Returns::String,
             [](TZuzuDIDMetodos&, Call& c) {
               const std::string& doc = c.string("prArquivo");
               if (c.string("prNomeTela") != "Contrato" || c.string("prDadosCertificados").empty())
                 throw std::runtime_error("unexpected arguments");
               c.setResult(std::string(doc.rbegin(), doc.rend()));
             });
  // The signing call's parameters with a short answer: each value's summary.
  cls.method("Resumir", {in("prNomeTela"), in("prArquivo"), in("prDadosCertificados")}, Returns::String,
             [](TZuzuDIDMetodos&, Call& c) {
               c.setResult(c.string("prNomeTela") + "|" + summary(c.string("prArquivo")) + "|" +
                           summary(c.string("prDadosCertificados")));
             });
  cls.method("Juntar", {in("A"), in("B"), in("C")}, Returns::String,
             [](TZuzuDIDMetodos&, Call& c) { c.setResult(c.string("A") + "|" + c.string("B") + "|" + c.string("C")); });
  cls.method("Gerar", {in("Tamanho")}, Returns::String, [](TZuzuDIDMetodos&, Call& c) {
    std::size_t n = std::stoul(c.string("Tamanho"));
    std::string s(n, 'x');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 31) % 26);
    c.setResult(s);
  });
  // The same text made piece by piece as it is sent, as a file-backed answer is.
  cls.method("GerarEmPartes", {in("Tamanho")}, Returns::String, [](TZuzuDIDMetodos&, Call& c) {
    struct Generated final : StreamedText {
      std::uint64_t n;
      explicit Generated(std::uint64_t size) : n(size) {}
      std::uint64_t size() const override { return n; }
      void read(std::uint64_t offset, std::size_t count, std::string& out) const override {
        for (std::uint64_t i = offset; i < n && i < offset + count; ++i)
          out.push_back(static_cast<char>('a' + (i * 7 + i / 31) % 26));
      }
    };
    c.setResult(std::make_shared<const Generated>(std::stoul(c.string("Tamanho"))));
  });
  cls.method("Contar", {}, Returns::String,
             [](TZuzuDIDMetodos& self, Call& c) { c.setResult(std::to_string(++self.calls)); });
  cls.method("Negar", {in("Valor", ParamType::Boolean), inOut("Texto")}, Returns::Boolean,
             [](TZuzuDIDMetodos&, Call& c) {
               c.set("Texto", c.string("Texto") + "!");
               c.setResult(!c.boolean("Valor"));
             });
  cls.method("Registrar", {in("Texto")}, Returns::Nothing, [](TZuzuDIDMetodos&, Call&) {});
  // Holds every caller until groupSize callers have arrived.
  cls.method("Agrupar", {}, Returns::String, [probe](TZuzuDIDMetodos&, Call& c) {
    std::unique_lock lock(probe->mutex);
    ++probe->inFlight;
    probe->maxInFlight = std::max(probe->maxInFlight, probe->inFlight);
    probe->changed.notify_all();
    if (probe->groupSize > 0) {
      int mine = probe->generation;
      if (++probe->arrived >= probe->groupSize) {
        probe->arrived = 0;
        ++probe->generation;
        probe->changed.notify_all();
      } else if (!probe->changed.wait_for(lock, std::chrono::seconds(60),
                                          [probe, mine] { return probe->generation != mine; })) {
        probe->barrierTimedOut = true;
      }
    }
    --probe->inFlight;
    c.setResult("ok");
  });
  return table;
}

struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  LogSink sink() {
    return [this](LogLevel, const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

inline ServerOptions loopbackOptions(LogCapture* log) {
  ServerOptions o;
  o.listenAddress = "127.0.0.1";
  o.port = 0;
  o.allowedNetworks = {NetworkRange::parse("127.0.0.0/8")};
  o.log = log->sink();
  o.shutdownGrace = std::chrono::seconds(20);
  return o;
}

// A plain TCP client that sends and receives exact bytes.
class RawSocket {
 public:
  // from: the loopback address to connect from ("127.0.0.2"; nullptr: the system's choice).
  explicit RawSocket(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error(std::string("cannot bind to ") + from);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{60, 0};  // a hung server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void sendBytewise(std::string_view s) {
    for (char c : s) send(std::string_view(&c, 1));
  }
  // Exactly n bytes, or fewer when the server closes the connection first.
  std::string receive(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // True when the server has closed its side (reads end without data).
  bool closedByPeer() {
    char c;
    ssize_t r = ::recv(fd_, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace zuzudid::datasnap::testing
