#pragma once
// The HTTP listener of METRICS_ADDRESS, for monitoring: GET /health answers 200 with a short
// JSON of the server's state, or 503 naming what is wrong; GET /metrics answers the Prometheus
// text format. Peers outside the allowed networks get 403. Two threads serve it, apart from
// the signing connections.
//
//   StatusListener status("127.0.0.1", 19542, sources);
//   status.start();   // listening when it returns; throws std::system_error when it cannot bind
//   ...
//   status.stop();
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/health_report.h"
#include "settings/settings.h"

namespace httplib {
class Server;
}

namespace zuzudid::service {

struct StatusSources {
  std::function<HealthReport()> health;
  std::function<std::string()> metrics;  // the Prometheus text
  std::vector<NetworkRange> allowedNetworks;
};

class StatusListener {
 public:
  StatusListener(std::string host, std::uint16_t port, StatusSources sources);
  ~StatusListener();  // stop()
  StatusListener(const StatusListener&) = delete;
  StatusListener& operator=(const StatusListener&) = delete;

  void start();
  void stop();
  std::uint16_t port() const { return port_; }

 private:
  bool allowed(const std::string& remoteAddress) const;

  std::string host_;
  std::uint16_t port_;
  StatusSources sources_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace zuzudid::service
