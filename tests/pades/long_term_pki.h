#pragma once
// A test PKI for long-term signatures, shaped like the real ones: a root, an intermediate
// authority, and end entities whose certificates name an OCSP responder and their issuer (AIA)
// and a CRL distribution point, all on loopback ports. `openssl ocsp` answers for the
// intermediate's certificates (behind a python3 HTTP server on loopback, as the responder's own
// server cannot be bound to loopback); another serves the CRLs and the issuers' certificates.
// Both processes end with the object (they also stop on their own after an hour).
//
// End entities: "signer" (good), "revoked" (revoked at the intermediate), "unreachable" (its
// OCSP address is a port nobody listens on), "tsa" (extendedKeyUsage critical timeStamping).
#include <filesystem>
#include <string>

namespace zuzudid::testtsa {

class LongTermPki {
 public:
  // Builds the PKI in a fresh folder under the tests' work folder and starts its servers.
  // Throws std::runtime_error when it cannot.
  explicit LongTermPki(const std::string& name);
  ~LongTermPki();
  LongTermPki(const LongTermPki&) = delete;
  LongTermPki& operator=(const LongTermPki&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path rootFile() const { return folder_ / "root.crt"; }
  std::filesystem::path intermediateFile() const { return folder_ / "ac.crt"; }
  // PEM certificate, PEM key and PKCS#12 (password 1234, with the intermediate) of an end entity.
  std::filesystem::path certificateFile(const std::string& entity) const { return folder_ / (entity + ".crt"); }
  std::filesystem::path keyFile(const std::string& entity) const { return folder_ / (entity + ".key"); }
  std::filesystem::path pfxFile(const std::string& entity) const { return folder_ / (entity + ".pfx"); }
  // The local timestamp authority's path whose tokens the "tsa" end entity signs.
  const std::string& tsaUrl() const { return tsaUrl_; }
  int ocspPort() const { return ocspPort_; }

  // Stops the OCSP responder (a cache must then answer for it) and starts it again.
  void stopResponder();
  void startResponder();

 private:
  std::filesystem::path folder_;
  int httpPort_ = 0;
  int ocspPort_ = 0;
  int httpPid_ = 0;
  int ocspPid_ = 0;
  std::string tsaUrl_;
};

}  // namespace zuzudid::testtsa
