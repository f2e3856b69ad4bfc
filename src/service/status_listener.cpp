#include "service/status_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "support/file_descriptor.h"
#include "support/log.h"
#include "text/text.h"

namespace zuzudid::service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLargestHeaders = 8192;
constexpr std::size_t kLargestBody = 4096;
// A page that takes longer than this has its connection closed; the page's thread goes on.
constexpr auto kLongestPage = std::chrono::seconds(30);
constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kWakeId = 1;

struct Answer {
  int status = 200;
  std::string contentType = "text/plain";
  std::string body;
};

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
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

std::string responseText(const Answer& a, bool head) {
  std::string text = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonOf(a.status) +
                     "\r\nContent-Type: " + a.contentType + "\r\nContent-Length: " + std::to_string(a.body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  if (!head) text += a.body;
  return text;
}

Answer plain(int status, std::string body) { return {status, "text/plain", std::move(body)}; }

// The peer's address as text; an IPv4 peer of an IPv6 socket in its IPv4 form.
std::string addressOf(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a))
      ::inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}

// A thread that runs one page's requests in turn.
class PageWorker {
 public:
  PageWorker() : thread_([this] { run(); }) {}
  ~PageWorker() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
  PageWorker(const PageWorker&) = delete;
  PageWorker& operator=(const PageWorker&) = delete;

  void post(std::function<void()> job) {
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is there
};

struct Connection {
  enum class Phase { Reading, Waiting, Writing };
  support::FileDescriptor fd;
  std::string address;
  Phase phase = Phase::Reading;
  Clock::time_point deadline;
  std::string in;
  std::size_t headerEnd = 0;  // past the blank line; 0 until it has come
  std::size_t bodyLength = 0;
  bool head = false;
  std::string out;
  std::size_t sent = 0;
};

}  // namespace

// The event loop: accepts, reads whole requests, hands them to the pages' threads and writes
// their answers, with every connection under its deadline.
class StatusListener::Loop {
 public:
  Loop(support::FileDescriptor listener, const StatusSources& sources, std::mutex& networksMutex,
       StatusListenerLimits limits)
      : sources_(sources),
        networksMutex_(networksMutex),
        limits_(limits),
        listener_(std::move(listener)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!epoll_ || !wake_) throw std::system_error(errno, std::generic_category(), "metrics listener: epoll");
    watch(listener_.get(), kListenerId, EPOLLIN, EPOLL_CTL_ADD);
    watch(wake_.get(), kWakeId, EPOLLIN, EPOLL_CTL_ADD);
    thread_ = std::thread([this] { run(); });
  }
  ~Loop() {
    stopping_ = true;
    wake();
    thread_.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

 private:
  void watch(int fd, std::uint64_t id, std::uint32_t events, int op) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), op, fd, &e) != 0 && op == EPOLL_CTL_ADD)
      throw std::system_error(errno, std::generic_category(), "metrics listener: epoll_ctl");
  }
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    epoll_event events[64];
    while (!stopping_) {
      const int n = ::epoll_wait(epoll_.get(), events, 64, waitMilliseconds());
      if (n < 0 && errno != EINTR) {
        support::logMessage(support::LogPriority::Error,
                            "metrics listener: epoll_wait: " + std::string(std::strerror(errno)));
        return;
      }
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == kListenerId) {
          acceptAll();
        } else if (id == kWakeId) {
          std::uint64_t count = 0;
          (void)!::read(wake_.get(), &count, sizeof count);
          takeFinishedPages();
        } else {
          serve(id, events[i].events);
        }
      }
      expire();
    }
  }

  int waitMilliseconds() const {
    auto earliest = Clock::now() + std::chrono::seconds(1);
    for (const auto& [id, c] : connections_) earliest = std::min(earliest, c->deadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
  }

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
      admit(std::move(fd), addressOf(peer));
    }
  }

  // A new connection past a cap takes the place of the oldest one still without its request.
  void admit(support::FileDescriptor fd, std::string address) {
    if (perAddress_[address] >= limits_.connectionsPerAddress && !closeOldestReading(&address)) return;
    if (connections_.size() >= limits_.connections && !closeOldestReading(nullptr)) return;
    auto c = std::make_unique<Connection>();
    c->fd = std::move(fd);
    c->address = std::move(address);
    c->deadline = Clock::now() + limits_.requestTime;
    const std::uint64_t id = nextId_++;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->fd.get(), &e) != 0) return;
    ++perAddress_[c->address];
    connections_.emplace(id, std::move(c));
  }

  bool closeOldestReading(const std::string* address) {
    std::uint64_t oldest = 0;
    for (const auto& [id, c] : connections_)
      if (c->phase == Connection::Phase::Reading && (address == nullptr || c->address == *address) &&
          (oldest == 0 || id < oldest))
        oldest = id;
    if (oldest == 0) return false;
    close(oldest);
    return true;
  }

  void close(std::uint64_t id) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    const auto count = perAddress_.find(it->second->address);
    if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
    connections_.erase(it);  // closing the socket takes it out of the epoll set
  }

  void serve(std::uint64_t id, std::uint32_t events) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) return close(id);
    if (c.phase == Connection::Phase::Reading && (events & EPOLLIN) != 0) return readFrom(id, c);
    if (c.phase == Connection::Phase::Writing && (events & EPOLLOUT) != 0) return writeTo(id, c);
  }

  void readFrom(std::uint64_t id, Connection& c) {
    bool ended = false;
    char buffer[4096];
    while (c.in.size() <= kLargestHeaders + kLargestBody) {
      const ssize_t n = ::read(c.fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        c.in.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        ended = true;
        break;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else {
        return close(id);
      }
    }
    if (c.headerEnd == 0) {
      const auto blank = c.in.find("\r\n\r\n");
      if (blank == std::string::npos || blank + 4 > kLargestHeaders) {
        if (c.in.size() > kLargestHeaders) return answer(id, c, plain(431, "request headers too large\n"));
        if (ended) close(id);
        return;
      }
      c.headerEnd = blank + 4;
      if (const auto refusal = readHeaders(c)) return answer(id, c, *refusal);
    }
    if (c.in.size() >= c.headerEnd + c.bodyLength) return dispatch(id, c);
    if (ended) close(id);
  }

  // The headers that matter here: how long the body is. A refusal when it cannot be taken.
  static std::optional<Answer> readHeaders(Connection& c) {
    std::size_t at = c.in.find("\r\n") + 2;
    while (at < c.headerEnd - 2) {
      const std::size_t end = c.in.find("\r\n", at);
      const std::string line = c.in.substr(at, end - at);
      at = end + 2;
      const auto colon = line.find(':');
      if (colon == std::string::npos) return plain(400, "malformed header\n");
      const std::string name = text::asciiUpper(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      if (name == "TRANSFER-ENCODING") return plain(501, "request bodies in parts are not taken\n");
      if (name == "CONTENT-LENGTH") {
        if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789 \t") != std::string::npos)
          return plain(400, "malformed Content-Length\n");
        c.bodyLength = std::stoul(value);
        if (c.bodyLength > kLargestBody) return plain(413, "request body too large\n");
      }
    }
    return std::nullopt;
  }

  void dispatch(std::uint64_t id, Connection& c) {
    const std::string requestLine = c.in.substr(0, c.in.find("\r\n"));
    const auto space = requestLine.find(' ');
    const auto space2 = requestLine.find(' ', space + 1);
    if (space == std::string::npos || space2 == std::string::npos || requestLine.compare(space2 + 1, 5, "HTTP/") != 0)
      return answer(id, c, plain(400, "malformed request line\n"));
    const std::string method = requestLine.substr(0, space);
    const std::string target = requestLine.substr(space + 1, space2 - space - 1);
    const std::string path = target.substr(0, target.find('?'));
    c.head = method == "HEAD";
    if (!allowed(c.address)) return answer(id, c, plain(403, "address not in the allowed networks\n"));
    if (method != "GET" && !c.head) return answer(id, c, plain(405, "only GET and HEAD are answered\n"));
    PageWorker* worker = nullptr;
    std::function<Answer()> page;
    if (path == "/health") {
      worker = &healthWorker_;
      page = [this] {
        const HealthReport report = sources_.health();
        return Answer{report.httpStatus(), "application/json", report.json() + "\n"};
      };
    } else if (path == "/metrics") {
      worker = &metricsWorker_;
      page = [this] { return Answer{200, "text/plain; version=0.0.4; charset=utf-8", sources_.metrics()}; };
    } else {
      return answer(id, c, plain(404, "not found\n"));
    }
    c.phase = Connection::Phase::Waiting;
    c.deadline = Clock::now() + kLongestPage;
    watch(c.fd.get(), id, 0, EPOLL_CTL_MOD);  // nothing more is read from it
    worker->post([this, id, page = std::move(page)] {
      Answer a;
      try {
        a = page();
      } catch (const std::exception& e) {
        support::logMessage(support::LogPriority::Error, std::string("metrics listener: ") + e.what());
        a = plain(500, std::string(e.what()) + "\n");
      }
      {
        const std::lock_guard lock(finishedMutex_);
        finished_.emplace_back(id, std::move(a));
      }
      wake();
    });
  }

  void takeFinishedPages() {
    std::vector<std::pair<std::uint64_t, Answer>> finished;
    {
      const std::lock_guard lock(finishedMutex_);
      finished.swap(finished_);
    }
    for (auto& [id, a] : finished) {
      const auto it = connections_.find(id);
      if (it != connections_.end() && it->second->phase == Connection::Phase::Waiting) answer(id, *it->second, a);
    }
  }

  void answer(std::uint64_t id, Connection& c, const Answer& a) {
    c.out = responseText(a, c.head);
    c.sent = 0;
    c.phase = Connection::Phase::Writing;
    c.deadline = Clock::now() + limits_.requestTime;
    watch(c.fd.get(), id, EPOLLOUT, EPOLL_CTL_MOD);
    writeTo(id, c);
  }

  void writeTo(std::uint64_t id, Connection& c) {
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        return close(id);
      }
    }
    ::shutdown(c.fd.get(), SHUT_WR);
    close(id);
  }

  void expire() {
    const auto now = Clock::now();
    std::vector<std::uint64_t> late;
    for (const auto& [id, c] : connections_)
      if (c->deadline <= now) late.push_back(id);
    for (const std::uint64_t id : late) close(id);
  }

  bool allowed(const std::string& address) const {
    unsigned char v4[4];
    unsigned char v6[16];
    const std::lock_guard lock(networksMutex_);
    for (const NetworkRange& range : sources_.allowedNetworks) {
      if (inet_pton(AF_INET, address.c_str(), v4) == 1) {
        if (range.contains(v4, false)) return true;
      } else if (inet_pton(AF_INET6, address.c_str(), v6) == 1) {
        if (range.contains(v6, true)) return true;
      }
    }
    return false;
  }

  const StatusSources& sources_;
  std::mutex& networksMutex_;  // guards sources_.allowedNetworks
  const StatusListenerLimits limits_;
  support::FileDescriptor listener_;
  support::FileDescriptor epoll_;
  support::FileDescriptor wake_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;  // by id
  std::unordered_map<std::string, unsigned> perAddress_;
  std::uint64_t nextId_ = 2;  // grows with every connection: the smallest is the oldest
  std::mutex finishedMutex_;
  std::vector<std::pair<std::uint64_t, Answer>> finished_;  // pages done, for the loop to send
  std::atomic<bool> stopping_{false};
  PageWorker healthWorker_;
  PageWorker metricsWorker_;
  std::thread thread_;
};

StatusListener::StatusListener(std::string host, std::uint16_t port, StatusSources sources, StatusListenerLimits limits)
    : host_(std::move(host)), port_(port), sources_(std::move(sources)), limits_(limits) {
  limits_.connectionsPerAddress = std::max(limits_.connectionsPerAddress, 1u);
  limits_.connections = std::max(limits_.connections, 1u);
}

StatusListener::~StatusListener() { stop(); }

void StatusListener::start() {
  if (loop_) return;
  const std::string where = "metrics listener on " + host_ + " port " + std::to_string(port_);
  const auto fail = [&](int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what + " " + where + " (METRICS_ADDRESS)");
  };
  sockaddr_storage address{};
  socklen_t length = 0;
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  if (::inet_pton(AF_INET, host_.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port_);
    length = sizeof v4;
  } else if (::inet_pton(AF_INET6, host_.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port_);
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
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &bound) == 0)
    port_ = ntohs(address.ss_family == AF_INET ? v4.sin_port : v6.sin6_port);
  loop_ = std::make_unique<Loop>(std::move(listener), sources_, networksMutex_, limits_);
  support::logMessage(support::LogPriority::Info,
                      "metrics listener on " + host_ + " port " + std::to_string(port_) + ": /health and /metrics");
}

void StatusListener::stop() { loop_.reset(); }

void StatusListener::changeAllowedNetworks(std::vector<NetworkRange> networks) {
  const std::lock_guard lock(networksMutex_);
  sources_.allowedNetworks = std::move(networks);
}

}  // namespace zuzudid::service
