#pragma once
// One HTTP or HTTPS exchange for the PAdES services (timestamp authorities, OCSP responders, CRL
// and issuer downloads): bounded in time and size, TLS verified, no redirects followed, only
// http:// and https:// addresses. The caller words the failure for its own service.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zuzudid::pades {

struct HttpExchange {
  std::string url;
  unsigned timeoutSeconds = 15;
  std::size_t maxBytes = 1024 * 1024;
  // A POST of body with this content type; empty contentType: a GET.
  std::string contentType;
  std::vector<unsigned char> body;
  std::string accept;
  std::string user;      // basic authentication, empty: none
  std::string password;  // wiped by the caller
};

struct HttpFailure {
  enum class Kind { TooLarge, TimedOut, Unreachable, Status };
  Kind kind;
  std::string detail;  // the transport's text, or the status code for Kind::Status
  long status = 0;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Performs the exchange. Returns the answer of any status (the caller judges it) or throws
// HttpFailure when no complete answer came.
HttpAnswer httpExchange(const HttpExchange& exchange);

}  // namespace zuzudid::pades
