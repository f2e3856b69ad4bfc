#pragma once
// Revocation evidence for one certificate: its issuer's OCSP answer (from the certificate's
// AIA OCSP address) and its issuer's CRL (from its CRL distribution points), fetched over HTTP or
// HTTPS and accepted only when it holds: the OCSP answer signed by the issuer or a responder the
// issuer named, for this certificate, current and "good"; the CRL signed by the issuer, current,
// not listing the certificate. Answers are kept in a cache folder until their next update, so
// that signing in a busy office does not ask the authority every time.
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "pades/signature_profile.h"
#include "support/openssl_ptr.h"

namespace zuzudid::pades {

using Bytes = std::vector<std::uint8_t>;

struct RevocationEvidence {
  std::vector<Bytes> ocspResponses;  // DER OCSPResponse
  std::vector<Bytes> crls;           // DER CertificateList
  std::vector<Bytes> certificates;   // DER of the OCSP responders' own certificates
};

// "CN=..., O=..." of a certificate, for messages.
std::string certificateName(X509* certificate);

class RevocationSource {
 public:
  explicit RevocationSource(RevocationOptions options) : options_(std::move(options)) {}

  // Both kinds of evidence the certificate names (at least one). Throws SignatureError naming
  // the certificate and the address when an answer cannot be had, does not hold, or says the
  // certificate is revoked.
  RevocationEvidence evidenceFor(X509* certificate, X509* issuer) const;

  // The issuer named by the certificate's AIA caIssuers address, or null when it names none.
  // Throws SignatureError when the address gives no certificate that issued this one.
  support::OpenSslPtr<X509> fetchIssuer(X509* certificate) const;

 private:
  Bytes ocspFor(X509* certificate, X509* issuer, const std::string& url, std::vector<Bytes>& responders) const;
  Bytes crlFor(X509* certificate, X509* issuer, const std::string& url) const;
  std::string fetch(X509* certificate, const std::string& url, const std::string& contentType,
                    const std::vector<unsigned char>& body, const std::string& accept) const;
  std::string cached(const std::string& key) const;
  void keep(const std::string& key, const Bytes& der) const;

  RevocationOptions options_;
};

}  // namespace zuzudid::pades
