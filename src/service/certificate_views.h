#pragma once
// What the HTTPS door and the status page show of a certificate that can sign.
#include <ctime>
#include <string>
#include <vector>

#include "service/certificate_expiry.h"

namespace zuzudid::service {

struct CertificateView {
  std::string store;  // "machine", "user" or "token"
  std::string subject;
  std::string commonName;
  std::string taxId;  // CNPJ digits, else CPF digits, else ""
  std::string serial;
  bool hardware = false;
  std::time_t notAfter = 0;
  long daysLeft = 0;  // whole days to the end of validity; negative once expired
};

std::vector<CertificateView> certificateViews(const CertificateSurvey& survey, std::time_t now);

// "2026-12-08T23:59:59Z"
std::string utcText(std::time_t t);

}  // namespace zuzudid::service
