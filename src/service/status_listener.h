#pragma once
// The HTTP listener of METRICS_ADDRESS, for monitoring: GET / the status page (when given),
// GET /health answers 200 with a short JSON of the server's state (ok, or degraded naming the
// optional parts that are down), or 503 when nothing can be signed, naming what is wrong;
// GET /metrics answers the Prometheus
// text format. Peers outside the allowed networks get 403.
//
// One thread reads and writes every connection (epoll), so a client that sends slowly or not
// at all holds no thread: a request must be complete (headers and body) within requestTime of
// the connection, and its answer taken within the same time again. Only complete requests
// reach the pages, each page with a thread of its own, so /health never waits behind a slow
// /metrics. Connections are capped per address and in all; a new connection past a cap takes
// the place of the oldest one that has not yet sent its request (of that address, or of any),
// so that idle sockets cannot shut a monitor out. Every answer closes its connection.
//
//   StatusListener status("127.0.0.1", 19542, sources);
//   status.start();   // listening when it returns; throws std::system_error when it cannot bind
//   ...
//   status.stop();
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/health_report.h"
#include "service/http_loop.h"
#include "settings/settings.h"

namespace zuzudid::service {

struct StatusSources {
  std::function<HealthReport()> health;
  std::function<std::string()> metrics;  // the Prometheus text
  std::function<std::string()> page;     // the status page at "/" (HTML); none when empty
  std::vector<NetworkRange> allowedNetworks;
};

struct StatusListenerLimits {
  std::chrono::milliseconds requestTime{5000};  // to send a whole request, and to take the answer
  unsigned connectionsPerAddress = 8;
  unsigned connections = 64;
};

class StatusListener {
 public:
  StatusListener(std::string host, std::uint16_t port, StatusSources sources, StatusListenerLimits limits = {});
  ~StatusListener();  // stop()
  StatusListener(const StatusListener&) = delete;
  StatusListener& operator=(const StatusListener&) = delete;

  void start();
  void stop();
  std::uint16_t port() const { return port_; }
  // Peers admitted from now on (a reload of ALLOWED_NETWORKS).
  void changeAllowedNetworks(std::vector<NetworkRange> networks);

 private:
  class Pages;

  std::string host_;
  std::uint16_t port_;
  StatusSources sources_;
  StatusListenerLimits limits_;
  std::unique_ptr<Pages> pages_;
  std::unique_ptr<HttpLoop> loop_;
};

}  // namespace zuzudid::service
