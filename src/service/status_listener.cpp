/*
 * Serves the monitoring pages over an HttpLoop. Pages::admit refuses anything other than GET or
 * HEAD of a known path before any body is read. Pages::handle then posts the page to a worker,
 * which calls the matching StatusSources function and hands its answer to the reply. /health has
 * its own worker, while /metrics and / share the other. start builds the pages before the loop,
 * because the loop is given a reference to them, and stop tears them down in the reverse order.
 */
#include "service/status_listener.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "service/http_loop.h"
#include "service/job_threads.h"
#include "support/log.h"

namespace zuzudid::service {
namespace {

// kLargestBody is also the maxBody that admit grants to every request.
constexpr std::size_t kLargestHeaders = 8192;
constexpr std::size_t kLargestBody = 4096;
// A page that takes longer than this has its connection closed; the page's thread goes on.
constexpr auto kLongestPage = std::chrono::seconds(30);

HttpAnswer plain(int status, std::string body) { return plainAnswer(status, std::move(body)); }

}  // namespace

// The pages: /health and /metrics each on a thread of its own, so that /health never waits
// behind a slow /metrics.
class StatusListener::Pages final : public HttpHandler {
 public:
  explicit Pages(const StatusSources& sources) : sources_(sources) {}

  // maxBody is set before the checks, so a refused request has the same cap. A returned answer
  // refuses the request as it stands, while nullopt lets it through to handle. / counts as a known
  // path only when a page function was given.
  std::optional<HttpAnswer> admit(const HttpRequest& request, std::uint64_t& maxBody) override {
    maxBody = kLargestBody;
    if (request.method != "GET" && request.method != "HEAD") return plain(405, "only GET and HEAD are answered\n");
    if (request.path != "/health" && request.path != "/metrics" && !(request.path == "/" && sources_.page))
      return plain(404, "not found\n");
    return std::nullopt;
  }

  void handle(HttpRequest request, HttpReply reply) override {
    // /health stays on its own worker. /metrics and / share the second worker, so a slow page at /
    // can delay /metrics but not /health.
    JobThreads* worker = &healthWorker_;
    std::function<HttpAnswer()> page;
    if (request.path == "/health") {
      page = [this] {
        const HealthReport report = sources_.health();
        HttpAnswer a;
        a.status = report.httpStatus();
        a.contentType = "application/json";
        a.body = report.json() + "\n";
        return a;
      };
    } else if (request.path == "/metrics") {
      worker = &metricsWorker_;
      page = [this] {
        HttpAnswer a;
        a.contentType = "text/plain; version=0.0.4; charset=utf-8";
        a.body = sources_.metrics();
        return a;
      };
    } else {
      worker = &metricsWorker_;
      page = [this] {
        HttpAnswer a;
        a.contentType = "text/html; charset=utf-8";
        a.body = sources_.page();
        return a;
      };
    }
    // An exception from a page becomes a logged 500 answer carrying its message, so reply is still
    // called.
    worker->post([page = std::move(page), reply = std::move(reply)] {
      HttpAnswer a;
      try {
        a = page();
      } catch (const std::exception& e) {
        support::logMessage(support::LogPriority::Error, std::string("metrics listener: ") + e.what());
        a = plain(500, std::string(e.what()) + "\n");
      }
      reply(std::move(a));
    });
  }

 private:
  const StatusSources& sources_;
  JobThreads healthWorker_{1};
  JobThreads metricsWorker_{1};
};

StatusListener::StatusListener(std::string host, std::uint16_t port, StatusSources sources, StatusListenerLimits limits)
    : host_(std::move(host)), port_(port), sources_(std::move(sources)), limits_(limits) {
  // Caps of zero are raised to one; for example, connections 0 becomes 1. requestTime is taken as
  // given.
  limits_.connectionsPerAddress = std::max(limits_.connectionsPerAddress, 1u);
  limits_.connections = std::max(limits_.connections, 1u);
}

StatusListener::~StatusListener() { stop(); }

void StatusListener::start() {
  // Calling start again while the loop exists does nothing.
  if (loop_) return;
  pages_ = std::make_unique<Pages>(sources_);
  HttpLoopLimits limits;
  limits.headerTime = limits_.requestTime;
  limits.answerTime = limits_.requestTime;
  limits.longestHandling = kLongestPage;
  limits.connectionsPerAddress = limits_.connectionsPerAddress;
  limits.connections = limits_.connections;
  limits.largestHeaders = kLargestHeaders;
  limits.memoryBodyBytes = kLargestBody;
  loop_ = std::make_unique<HttpLoop>("metrics listener", "METRICS_ADDRESS", *pages_, limits, sources_.allowedNetworks);
  // When starting fails, the loop is dropped so that a later start is not cut short by the early
  // return above.
  try {
    loop_->start(host_, port_);
  } catch (...) {
    loop_.reset();
    throw;
  }
  // Records the port the loop reports once it is listening; port() returns this value.
  port_ = loop_->port();
  support::logMessage(support::LogPriority::Info,
                      "metrics listener on " + host_ + " port " + std::to_string(port_) +
                          (sources_.page ? ": /, /health and /metrics" : ": /health and /metrics"));
}

void StatusListener::stop() {
  // The loop goes first because it was built with a reference to *pages_.
  loop_.reset();
  pages_.reset();
}

void StatusListener::changeAllowedNetworks(std::vector<NetworkRange> networks) {
  // Before start or after stop there is no loop, and the call does nothing.
  if (loop_) loop_->changeAllowedNetworks(std::move(networks));
}

}  // namespace zuzudid::service
