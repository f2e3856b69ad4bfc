#pragma once
// The text of GET /metrics: the call figures (remote/call_metrics.h), the connections and
// traffic of the signing port, and the token certificates, in the Prometheus text format.
#include <cstddef>
#include <optional>
#include <string>

#include "datasnap/server.h"
#include "remote/call_metrics.h"

namespace zuzudid::service {

// tokenCertificates: nullopt when no token module is configured (the series is left out).
std::string metricsPage(const remote::CallMetrics& calls, const datasnap::Server::Stats& server,
                        std::optional<std::size_t> tokenCertificates);

}  // namespace zuzudid::service
