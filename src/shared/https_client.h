#pragma once
// HTTPS downloads (libcurl). The server's certificate and host name are always verified
// against the system's CA store or the given CA file; only https is spoken, TLS 1.2 or newer;
// redirects are not followed.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace zuzudid::shared {

class HttpsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpsOptions {
  std::string caFile;  // empty: the system's CA store
  std::string proxyHost;
  int proxyPort = 0;  // a proxy is used when above 0
  std::string proxyUser;
  std::string proxyPassword;  // never appears in a message
  long connectTimeoutSeconds = 30;
  long stallSeconds = 60;  // a transfer below 1 byte/s for this long fails
};

// The body of a small text answer (at most 64 KiB).
std::string httpsGetText(const std::string& url, const HttpsOptions& options);
// Writes the body into file (created or truncated).
void httpsDownload(const std::string& url, const std::filesystem::path& file, const HttpsOptions& options);

}  // namespace zuzudid::shared
