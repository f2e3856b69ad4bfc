#pragma once
// The status page at "/" of the monitoring listener and of the HTTPS door: the server's health,
// the certificates that can sign with the days they have left (expired ones in red), the last
// calls and the counters. Plain HTML rendered here, no outside assets, readable on a phone;
// every text from outside is escaped.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/audit_record.h"
#include "service/certificate_views.h"
#include "service/health_report.h"

namespace zuzudid::service {

struct StatusPageFacts {
  HealthReport health;
  std::vector<CertificateView> certificates;
  std::vector<std::string> certificateErrors;                 // stores that could not be read
  std::vector<remote::AuditRecord> recentCalls;               // newest first
  std::vector<std::pair<std::string, std::string>> counters;  // name and value
  std::string version;
  std::time_t now = 0;
};

std::string statusPageHtml(const StatusPageFacts& facts);

// Text made safe inside HTML elements and quoted attributes.
std::string htmlEscape(std::string_view text);

}  // namespace zuzudid::service
