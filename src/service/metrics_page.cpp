/*
 * Builds the Prometheus text page by starting from the call metrics' own text and appending one
 * series for each server figure. Each series is a HELP line, a TYPE line and its sample lines. The
 * token certificate series is added only when a count is given.
 */
#include "service/metrics_page.h"

namespace zuzudid::service {
namespace {

// lines must already end in a newline, since nothing is added after them.
void series(std::string& t, const char* name, const char* type, const char* help, const std::string& lines) {
  t += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + lines;
}

// One sample line, for example line("zuzudid_listening", 1) gives "zuzudid_listening 1\n".
std::string line(const std::string& nameAndLabels, std::uint64_t value) {
  return nameAndLabels + " " + std::to_string(value) + "\n";
}

}  // namespace

std::string metricsPage(const remote::CallMetrics& calls, const datasnap::Server::Stats& server,
                        std::optional<std::size_t> tokenCertificates) {
  std::string t = calls.prometheusText();
  series(t, "zuzudid_connections_open", "gauge", "Client connections open now (idle ones included).",
         line("zuzudid_connections_open", server.open));
  series(t, "zuzudid_connection_threads", "gauge", "Call threads running (serving a connection or ready).",
         line("zuzudid_connection_threads", server.threads));
  // One counter with four labelled samples: accepted, and the three refusal reasons taken from
  // refused, overLimit and full.
  series(t, "zuzudid_connections_total", "counter", "Connections since the start: accepted, or refused and why.",
         line("zuzudid_connections_total{result=\"accepted\"}", server.accepted) +
             line("zuzudid_connections_total{result=\"refused_network\"}", server.refused) +
             line("zuzudid_connections_total{result=\"refused_per_address\"}", server.overLimit) +
             line("zuzudid_connections_total{result=\"refused_full\"}", server.full));
  series(t, "zuzudid_received_bytes_total", "counter", "Bytes received from clients on the signing port.",
         line("zuzudid_received_bytes_total", server.bytesReceived));
  series(t, "zuzudid_sent_bytes_total", "counter", "Bytes sent to clients on the signing port.",
         line("zuzudid_sent_bytes_total", server.bytesSent));
  // The flag is written as 1 or 0.
  series(t, "zuzudid_listening", "gauge", "1 while the signing port accepts connections.",
         line("zuzudid_listening", server.accepting ? 1 : 0));
  // A count of zero still prints the series; only nullopt leaves it out.
  if (tokenCertificates)
    series(t, "zuzudid_token_certificates", "gauge",
           "Certificates with a key on a PKCS#11 token in the current user's store.",
           line("zuzudid_token_certificates", *tokenCertificates));
  return t;
}

}  // namespace zuzudid::service
