/*
 * Keeps the certificates of certificate authorities as DER files, named by thumbprint, in a "CA"
 * subfolder of the machine or user store. It reads them back from both stores and builds an issuer
 * chain from such a pool. addAuthorityCertificate checks one certificate and writes its file
 * atomically. authorityCertificates loads each readable ".der" file of both folders. issuerChain
 * walks upward from a certificate, matching issuers by name and signature. The folder path comes
 * from detail::storeFolder in all cases, so the writer and the reader agree on it.
 */
#include "certificates/store/authorities.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "certificates/store/internal.h"
#include "support/atomic_file.h"

namespace zuzudid::certstore {

namespace {

namespace fs = std::filesystem;

fs::path authorityFolder(StoreLocation location) { return detail::storeFolder(location) / "CA"; }

// X509_check_issued compares names and extensions of the certificate against itself; the signature
// is not checked here.
bool selfSigned(const Certificate& c) { return X509_check_issued(c.x509(), c.x509()) == X509_V_OK; }

}  // namespace

bool addAuthorityCertificate(StoreLocation location, ByteView certificate) {
  // Memory and any other location are refused before the data is even parsed.
  if (location != StoreLocation::LocalMachine && location != StoreLocation::CurrentUser)
    detail::fail(winerr::kInvalidParameter, "authority certificates are kept by the machine or the user store");
  detail::X509Ptr x509 = detail::parseCertificate(certificate);
  if (!x509) detail::fail(winerr::kCryptAsn1BadTag, "the data is no X.509 certificate");
  // X509_check_ca gives 0 for a certificate that cannot act as an authority, such as one with
  // basicConstraints CA:FALSE.
  if (X509_check_ca(x509.get()) == 0) detail::fail(winerr::kInvalidParameter, "the certificate is no authority's");
  const CertificatePtr parsed = detail::makeCertificate(std::move(x509), location);
  const fs::path folder = authorityFolder(location);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) detail::fail(winerr::kAccessDenied, "cannot create " + folder.string() + ": " + ec.message());
  // The file name is the SHA-1 thumbprint of the DER, so the same certificate given as PEM or as
  // DER maps to one file.
  const fs::path file = folder / (parsed->thumbprint() + ".der");
  // This is only a quick test: createOnly below still catches a file created between this check
  // and the write, reported as EEXIST.
  if (fs::exists(file, ec)) return false;
  support::AtomicWriteOptions options;
  options.mode = 0644;
  options.createOnly = true;
  try {
    support::writeFileAtomically(
        file, std::string_view(reinterpret_cast<const char*>(parsed->der().data()), parsed->der().size()), options);
  } catch (const std::system_error& e) {
    if (e.code().value() == EEXIST) return false;
    detail::fail(winerr::kAccessDenied, "cannot write " + file.string() + ": " + std::strerror(e.code().value()));
  }
  // When root adds to the service's store, the files stay the service's.
  struct stat owner {};
  // The ownership change happens only when running as root and the store folder belongs to a
  // non-root user; chown failures are ignored.
  if (::geteuid() == 0 && ::stat(detail::storeFolder(location).c_str(), &owner) == 0 && owner.st_uid != 0) {
    (void)::chown(folder.c_str(), owner.st_uid, owner.st_gid);
    (void)::chown(file.c_str(), owner.st_uid, owner.st_gid);
  }
  return true;
}

std::vector<CertificatePtr> authorityCertificates() {
  std::vector<CertificatePtr> found;
  for (const StoreLocation location : {StoreLocation::LocalMachine, StoreLocation::CurrentUser}) {
    std::error_code ec;
    const fs::path folder = authorityFolder(location);
    // Errors from opening or advancing end this folder's loop without throwing, so a missing
    // folder yields no entries and the other store is still read.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".der") continue;
      const std::optional<std::string> bytes = support::readWholeFile(it->path());
      if (!bytes) continue;
      if (detail::X509Ptr x509 =
              detail::parseCertificate(ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())))
        found.push_back(detail::makeCertificate(std::move(x509), location));
    }
  }
  return found;
}

std::vector<CertificatePtr> issuerChain(const Certificate& certificate, const std::vector<CertificatePtr>& pool) {
  std::vector<CertificatePtr> chain;
  const Certificate* current = &certificate;
  // Each step adds an issuer not yet in the chain, and the pool size caps the loop; a self-signed
  // start returns an empty chain.
  while (!selfSigned(*current) && chain.size() < pool.size()) {
    CertificatePtr issuer;
    for (const CertificatePtr& candidate : pool) {
      if (X509_check_issued(candidate->x509(), current->x509()) != X509_V_OK) continue;
      // The name alone could be another key's: the issuer's key must have made the signature.
      EVP_PKEY* key = X509_get0_pubkey(candidate->x509());
      if (key == nullptr || X509_verify(current->x509(), key) != 1) continue;
      issuer = candidate;
      break;
    }
    // Failed X509_verify calls leave entries in OpenSSL's error queue; clearing them keeps them
    // out of later error reports.
    ERR_clear_error();
    // A self-signed issuer is the root and is not appended. Example: leaf, intermediate, root in
    // the pool gives the chain [intermediate].
    if (!issuer || selfSigned(*issuer)) break;
    bool seen = false;
    // X509_cmp compares whole certificates; an issuer already in the chain means a loop, so the
    // walk ends there.
    for (const CertificatePtr& c : chain) seen = seen || X509_cmp(c->x509(), issuer->x509()) == 0;
    if (seen) break;
    chain.push_back(issuer);
    current = issuer.get();
  }
  return chain;
}

}  // namespace zuzudid::certstore
