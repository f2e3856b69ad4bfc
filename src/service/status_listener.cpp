#include "service/status_listener.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <httplib.h>

#include "support/log.h"

namespace zuzudid::service {

StatusListener::StatusListener(std::string host, std::uint16_t port, StatusSources sources)
    : host_(std::move(host)), port_(port), sources_(std::move(sources)) {}

StatusListener::~StatusListener() { stop(); }

bool StatusListener::allowed(const std::string& remoteAddress) const {
  unsigned char v4[4];
  unsigned char v6[16];
  for (const NetworkRange& range : sources_.allowedNetworks) {
    if (inet_pton(AF_INET, remoteAddress.c_str(), v4) == 1) {
      if (range.contains(v4, false)) return true;
    } else if (inet_pton(AF_INET6, remoteAddress.c_str(), v6) == 1) {
      if (range.contains(v6, true)) return true;
    }
  }
  return false;
}

void StatusListener::start() {
  if (server_) return;
  auto server = std::make_unique<httplib::Server>();
  // A monitoring page needs no crowd of threads.
  server->new_task_queue = [] { return new httplib::ThreadPool(2); };
  server->set_keep_alive_max_count(20);
  server->set_read_timeout(5, 0);
  server->set_write_timeout(5, 0);
  server->set_payload_max_length(4096);
  server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (allowed(request.remote_addr)) return httplib::Server::HandlerResponse::Unhandled;
    response.status = 403;
    response.set_content("address not in the allowed networks\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  server->Get("/health", [this](const httplib::Request&, httplib::Response& response) {
    const HealthReport report = sources_.health();
    response.status = report.ok() ? 200 : 503;
    response.set_content(report.json() + "\n", "application/json");
  });
  server->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(sources_.metrics(), "text/plain; version=0.0.4; charset=utf-8");
  });
  const std::string where = "metrics listener on " + host_ + " port " + std::to_string(port_);
  errno = 0;
  if (!server->bind_to_port(host_, port_)) {
    const int err = errno != 0 ? errno : EADDRINUSE;
    throw std::system_error(err, std::generic_category(), "bind to " + where + " (METRICS_ADDRESS)");
  }
  server_ = std::move(server);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([server = server_.get(), ended] {
    server->listen_after_bind();
    ended->store(true);
  });
  // stop() acts only on a running server: wait until the thread has taken the socket over.
  while (!server_->is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  support::logMessage(support::LogPriority::Info, where + ": /health and /metrics");
}

void StatusListener::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace zuzudid::service
