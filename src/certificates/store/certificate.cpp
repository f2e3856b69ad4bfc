// Certificates: parsing, serial, thumbprint, dates, extensions; errors and the OpenSSL context.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>

#include "certificates/store/internal.h"
#include "text/hex.h"

namespace zuzudid::certstore {

namespace {

// Builds the message text of a StoreError: the system's text for the code, or "Erro " plus the hex
// code when the system has none, followed by the detail in parentheses when one is given.
std::string withDetail(std::uint32_t code, const std::string& detail) {
  std::string text = systemErrorText(code);
  if (text.empty()) text = "Erro " + hexCode(code);
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

// Owns a private OpenSSL library context with the default and legacy providers loaded into it.
// Either load may fail and leave its pointer null, and ctx itself is null if creation failed.
struct LibraryContext {
  support::OpenSslPtr<OSSL_LIB_CTX> ctx;  // freed last, after its providers
  OSSL_PROVIDER* deflt = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  LibraryContext() : ctx(OSSL_LIB_CTX_new()) {
    if (ctx) {
      deflt = OSSL_PROVIDER_load(ctx.get(), "default");
      legacy = OSSL_PROVIDER_load(ctx.get(), "legacy");
    }
  }
  // The destructor body runs before the members are destroyed, so both providers are unloaded
  // while ctx still exists.
  ~LibraryContext() {
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (deflt) OSSL_PROVIDER_unload(deflt);
  }
  LibraryContext(const LibraryContext&) = delete;
  LibraryContext& operator=(const LibraryContext&) = delete;
};

// Content octets of a DER TLV (definite length); empty on malformed input.
ByteView derContent(ByteView tlv) {
  // Example: 02 01 05 has the short-form length 1 and content 05; 02 82 01 00 … uses the long form
  // with count 2, giving length 0x0100 = 256.
  if (tlv.size() < 2) return {};
  std::size_t pos = 1;
  std::size_t length = tlv[pos++];
  if (length & 0x80) {
    std::size_t count = length & 0x7F;
    // A count of zero is the indefinite form, which is refused; a count above sizeof(size_t) could
    // not fit in length.
    if (count == 0 || count > sizeof(std::size_t) || pos + count > tlv.size()) return {};
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | tlv[pos++];
  }
  if (pos + length > tlv.size()) return {};
  return tlv.subspan(pos, length);
}

std::time_t asn1TimeToUtc(const ASN1_TIME* time) {
  struct tm tm {};
  // A null or unreadable time gives 0. timegm reads the broken-down time as UTC, so the local time
  // zone does not shift the result.
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return 0;
  return timegm(&tm);
}

}  // namespace

// ---- errors

StoreError::StoreError(std::uint32_t code, std::string detail)
    : support::NamedError(withDetail(code, detail)), code_(code), detail_(std::move(detail)) {}

StoreError::StoreError(std::uint32_t code, std::string detail, const std::string& message)
    : support::NamedError(message), code_(code), detail_(std::move(detail)) {}

StoreUnavailableError::StoreUnavailableError(std::uint32_t code, const std::string& detail)
    : StoreError(code, detail, withDetail(code, detail) + ", ClassID: " + std::string(kStoreClassId)) {}

// This is a function-local static: it is built once on the first call, with thread-safe
// initialisation, and kept until the program exits.
OSSL_LIB_CTX* cryptoContext() {
  static LibraryContext context;
  return context.ctx.get();
}

namespace detail {

// Drains OpenSSL's error queue, joining each entry's text with "; "; an empty queue gives an empty
// string.
std::string opensslErrors() {
  std::string text;
  unsigned long code;
  char buffer[256];
  while ((code = ERR_get_error()) != 0) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

// Records the code through setLastError before throwing, so a reader of the last error sees the
// same code the exception carries.
void fail(std::uint32_t code, std::string detail) {
  setLastError(code);
  throw StoreError(code, std::move(detail));
}

// Tries DER first, then PEM text. The queue is cleared after a failed attempt, so a successful PEM
// parse leaves no stale DER errors behind. Empty input returns null without calling OpenSSL.
X509Ptr parseCertificate(ByteView bytes) {
  if (bytes.empty()) return nullptr;
  const unsigned char* p = bytes.data();
  X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
  if (!x509) {
    ERR_clear_error();
    const support::OpenSslPtr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (bio) x509.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
  }
  return x509;
}

Bytes certificateDer(X509* x509) {
  Bytes der = derOf(i2d_X509, x509);
  if (der.empty()) fail(winerr::kCryptAsn1BadTag, "certificate cannot be encoded: " + opensslErrors());
  return der;
}

CertificatePtr makeCertificate(std::unique_ptr<Certificate::Impl> impl) {
  // The DER is encoded only when the caller did not supply it, so der() and thumbprint() have the
  // encoding to work on; an encoding failure throws through certificateDer.
  if (impl->der.empty()) impl->der = certificateDer(impl->x509.get());
  return std::make_shared<const Certificate>(std::move(impl));
}

CertificatePtr makeCertificate(X509Ptr x509, StoreLocation location, KeyKind kind) {
  auto impl = std::make_unique<Certificate::Impl>();
  impl->x509 = std::move(x509);
  impl->location = location;
  impl->keyKind = kind;
  return makeCertificate(std::move(impl));
}

}  // namespace detail

// ---- Certificate

Certificate::Certificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Certificate::~Certificate() = default;

CertificatePtr Certificate::fromDer(ByteView der) {
  detail::X509Ptr x509 = detail::parseCertificate(der);
  if (!x509) detail::fail(winerr::kCryptAsn1BadTag, "the data is no X.509 certificate");
  return detail::makeCertificate(std::move(x509), StoreLocation::Memory);
}

X509* Certificate::x509() const noexcept { return impl_->x509.get(); }
const Bytes& Certificate::der() const noexcept { return impl_->der; }
StoreLocation Certificate::location() const noexcept { return impl_->location; }
KeyKind Certificate::keyKind() const noexcept { return impl_->keyKind; }

// Returns the serial as hex of the INTEGER's content octets, with tag and length stripped.
// Example: serial 256 encodes as 02 02 01 00 and gives the hex of the bytes 01 00.
std::string Certificate::serialNumber() const {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x509());
  const Bytes der = detail::derOf(i2d_ASN1_INTEGER, serial);
  if (der.empty()) return {};
  return text::hexEncode(derContent(der));
}

// Computes SHA-1 over the stored DER, fetching the digest from the library context on each call;
// the 20 digest bytes become 40 hex characters.
std::string Certificate::thumbprint() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const support::OpenSslPtr<EVP_MD> sha1(EVP_MD_fetch(cryptoContext(), "SHA1", nullptr));
  const bool ok = sha1 && EVP_Digest(impl_->der.data(), impl_->der.size(), digest, &length, sha1.get(), nullptr);
  if (!ok) detail::fail(winerr::kNteFail, "SHA-1 unavailable: " + detail::opensslErrors());
  return text::hexEncode(ByteView(digest, length));
}

std::string Certificate::subjectName(NameForm form) const {
  return detail::renderName(X509_get_subject_name(x509()), form);
}

std::string Certificate::issuerName(NameForm form) const {
  return detail::renderName(X509_get_issuer_name(x509()), form);
}

std::time_t Certificate::notBefore() const { return asn1TimeToUtc(X509_get0_notBefore(x509())); }
std::time_t Certificate::notAfter() const { return asn1TimeToUtc(X509_get0_notAfter(x509())); }

std::vector<Extension> Certificate::extensions() const {
  std::vector<Extension> result;
  int count = X509_get_ext_count(x509());
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(x509(), i);
    Extension e;
    char oid[128];
    // Flag 1 asks for the numeric dotted OID rather than a short name; the 128-byte buffer bounds
    // its length.
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
    e.oid = oid;
    e.critical = X509_EXTENSION_get_critical(ext) != 0;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    // value holds the extension's raw octet-string content, which is the DER of the extension's
    // own value.
    e.value.assign(ASN1_STRING_get0_data(data), ASN1_STRING_get0_data(data) + ASN1_STRING_length(data));
    result.push_back(std::move(e));
  }
  return result;
}

// Rebuilds the whole extension list on each call and returns the first entry with that OID.
std::optional<Extension> Certificate::findExtension(std::string_view oid) const {
  for (Extension& e : extensions())
    if (e.oid == oid) return std::move(e);
  return std::nullopt;
}

KeyInfo Certificate::keyInfo() const {
  KeyInfo info;
  switch (impl_->keyKind) {
    case KeyKind::None:
      // fail throws, so this case does not fall through into Software.
      detail::fail(winerr::kNteBadKeyset, "the certificate has no private key");
    case KeyKind::Software:
      info.hardware = false;
      // A software key without a recorded entry name is named "pfx:" followed by the thumbprint.
      info.containerName = impl_->entryName.empty() ? "pfx:" + thumbprint() : impl_->entryName;
      info.providerName = "ZuzuDID Software Key Provider";
      info.providerType = 24;
      return info;
    case KeyKind::Token:
      return detail::tokenKeyInfo(*impl_->tokenKey);
  }
  return info;
}

KeyInfo Certificate::recordedKeyInfo() const {
  // For a token key the recorded information replaces keyInfo's; the other kinds give the same
  // result as keyInfo.
  if (impl_->keyKind == KeyKind::Token) return detail::recordedTokenKeyInfo(*impl_->tokenKey);
  return keyInfo();
}

// ---- configuration

namespace {
std::mutex gConfigMutex;
std::optional<StoreConfig> gConfig;
}  // namespace

// Reads the cached config under the lock. On a miss, the default is built outside the lock and the
// first thread to store it wins. Concurrent callers may each build a default, but later callers
// see the one stored value.
StoreConfig storeConfig() {
  {
    std::lock_guard<std::mutex> lock(gConfigMutex);
    if (gConfig) return *gConfig;
  }
  StoreConfig config = detail::defaultStoreConfig();
  std::lock_guard<std::mutex> lock(gConfigMutex);
  if (!gConfig) gConfig = std::move(config);
  return *gConfig;
}

// Replaces the cached config, then calls detail::resetModules after releasing gConfigMutex, so the
// reset does not run under the lock.
void setStoreConfig(StoreConfig config) {
  {
    std::lock_guard<std::mutex> lock(gConfigMutex);
    gConfig = std::move(config);
  }
  detail::resetModules();
}

}  // namespace zuzudid::certstore
