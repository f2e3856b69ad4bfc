#pragma once
// The HTTPS/JSON door of the signing service, on HTTP_ADDRESS:
//
//   POST /v1/signatures          multipart/form-data: "document" (the PDF) and "request" (JSON);
//                                answers the signed PDF
//   GET  /v1/certificates        the certificates that can sign
//   GET  /v1/certificates/{serial}
//   POST /v1/pin-checks          {"serial": ..., "pin": ...}
//   GET  /v1/openapi.json        the OpenAPI 3.1 description of all of it
//   GET  /                       the status page
//
// Failures are RFC 9457 problem documents (application/problem+json) whose detail is the
// message the DataSnap door gives. Peers outside ALLOWED_NETWORKS are refused; with an API key
// file, every call but the description and the status page needs a known key (Authorization:
// Bearer <key>, or X-API-Key), whose name goes into the audit entry. Passwords and PINs are
// taken only over TLS or from a loopback peer. The listener is the server's HTTP event loop;
// the calls run on the door's own threads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote/signing_service.h"
#include "service/http_loop.h"
#include "settings/settings.h"

namespace zuzudid::service {

struct HttpDoorOptions {
  std::string host;
  std::uint16_t port = 0;
  std::filesystem::path tlsCertFile;
  std::filesystem::path tlsKeyFile;
  std::filesystem::path apiKeysFile;  // empty: no key asked
  std::vector<NetworkRange> allowedNetworks;
  HttpLoopLimits limits;
  std::uint64_t maxDocumentBytes = 0;
  unsigned workers = 4;
  std::function<std::string()> statusPage;  // "/"; none when empty

  // From HTTP_ADDRESS and its files, ALLOWED_NETWORKS, MAX_INFLATED_BYTES, the connection
  // limits and timeouts of the DataSnap door; bodies spooled to spoolFolder.
  static HttpDoorOptions fromSettings(const Settings& settings, const std::string& spoolFolder);
};

class HttpDoor {
 public:
  HttpDoor(std::shared_ptr<remote::SigningService> service, HttpDoorOptions options);
  ~HttpDoor();
  HttpDoor(const HttpDoor&) = delete;
  HttpDoor& operator=(const HttpDoor&) = delete;

  // Listening when it returns. Throws std::runtime_error with one clear line when it cannot
  // start: plain HTTP asked on an address that is not loopback, a TLS or key file that cannot
  // be used, the address taken.
  void start();
  void stop();
  // Peers admitted from now on (a reload of ALLOWED_NETWORKS).
  void changeAllowedNetworks(std::vector<NetworkRange> networks);
  std::uint16_t port() const;

 private:
  class Handler;
  HttpDoorOptions options_;  // first: the handler's threads read it until they end
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<HttpLoop> loop_;
};

// The OpenAPI 3.1 document of the door (JSON).
const std::string& httpDoorOpenApi();

}  // namespace zuzudid::service
