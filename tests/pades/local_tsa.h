#pragma once
// A timestamp authority made by the tests themselves: a test CA, a TSA certificate
// (extendedKeyUsage critical timeStamping) and `openssl ts -reply` behind a loopback HTTP server
// in python3. It lives for the whole test program. The path of a request picks its behaviour:
//   /ok       a genuine answer for the request
//   /slow     the genuine answer after 4 seconds
//   /garbage  bytes that are no timestamp response
//   /other    a genuine answer for another message imprint
//   /badsig   a genuine answer whose token signature has one bit changed
//   /nocert   a genuine answer to the request without certReq: the token lacks its certificate
//   /otherca  a genuine answer from an authority of another root (otherCaFile())
#include <filesystem>
#include <string>

namespace zuzudid::testtsa {

class LocalTsa {
 public:
  // Starts the authority on first use; throws std::runtime_error when it cannot.
  static LocalTsa& get();
  ~LocalTsa();
  LocalTsa(const LocalTsa&) = delete;
  LocalTsa& operator=(const LocalTsa&) = delete;

  std::string url(const std::string& mode = "ok") const;
  // Another authority behind the same server, under the path /<name>: its certificate and key,
  // and the certificates its tokens carry (PEM). Returns its URL.
  std::string addAuthority(const std::string& name, const std::filesystem::path& certificate,
                           const std::filesystem::path& key, const std::filesystem::path& chain);
  const std::filesystem::path& folder() const { return folder_; }
  // The root that issued the TSA certificate, for openssl ts -verify -CAfile.
  std::filesystem::path caFile() const { return folder_ / "ca.crt"; }
  // The root of the /otherca authority.
  std::filesystem::path otherCaFile() const { return folder_ / "other-ca.crt"; }

 private:
  LocalTsa();
  std::filesystem::path folder_;
  int pid_ = 0;
  int port_ = 0;
};

// Checks the signatureTimeStampToken of the first signer of a CMS SignedData (DER) with
// `openssl ts -verify` against the local authority's root, over the SHA-256 of the signature
// value. Returns "" when it verifies, else what went wrong. workFolder receives token.der.
// caFile and untrusted (PEM) stand for another authority's root and chain.
std::string verifySignatureTimestamp(const std::string& signatureDer, const std::filesystem::path& workFolder,
                                     const std::filesystem::path& caFile = {},
                                     const std::filesystem::path& untrusted = {});

}  // namespace zuzudid::testtsa
