/*
 * Builds a throw-away RSA key and a self-signed certificate, packs them into a password-protected
 * PFX, and writes that PFX with a one-page document into a private scratch folder.
 * signTestDocument then has the PDF binding sign the document with the PFX and passes the output
 * to verifySignedFile. That function reads back the byte ranges and the PKCS#7 value of the single
 * signature and checks them with OpenSSL against the certificate. Every failure becomes an
 * exception, which signTestDocument catches and turns into the result's detail, and the scratch
 * folder's destructor removes the files on every way out.
 */
#include "service/signing_self_test.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "pdf/pdf.h"
#include "service/test_document.h"
#include "support/atomic_file.h"
#include "support/openssl_ptr.h"
#include "text/hex.h"

namespace zuzudid::service {
namespace {

namespace fs = std::filesystem;

using support::OpenSslPtr;

// Serves as the certificate's common name and as the PFX's friendly name.
constexpr const char* kSignerName = "ZuzuDID self-check";

// Only the oldest queued OpenSSL error is added to the text. The queue is then emptied so that a
// later failure is not reported with this one's leftover errors.
[[noreturn]] void failOpenssl(const std::string& what) {
  std::string text = what;
  if (const unsigned long e = ERR_get_error(); e != 0) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  throw std::runtime_error(text);
}

struct ThrowAwaySigner {
  OpenSslPtr<EVP_PKEY> key;
  OpenSslPtr<X509> certificate;
};

ThrowAwaySigner makeSigner() {
  ThrowAwaySigner s;
  s.key.reset(EVP_RSA_gen(2048));
  if (!s.key) failOpenssl("cannot generate the test key");
  s.certificate.reset(X509_new());
  X509* x = s.certificate.get();
  unsigned char serial[8];
  if (!x || RAND_bytes(serial, sizeof serial) != 1) failOpenssl("cannot make the test certificate");
  // Clearing the top bit makes the 8 random bytes a positive integer that fits DER's 8 content
  // bytes without a leading zero byte.
  serial[0] &= 0x7F;
  const OpenSslPtr<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  // The serial is written straight into the certificate's own serial field. A null return marks
  // failure, which is checked together with the other steps below.
  const bool serialSet = bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr;
  X509_NAME* name = X509_get_subject_name(x);
  // The issuer is set to the subject name, so the certificate is self-signed. It is valid from an
  // hour before now to a day after, so the signing moment falls inside that window.
  if (!serialSet || X509_set_version(x, X509_VERSION_3) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(kSignerName), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x, name) != 1 || !X509_gmtime_adj(X509_getm_notBefore(x), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(x), 86400) || X509_set_pubkey(x, s.key.get()) != 1 ||
      X509_sign(x, s.key.get(), EVP_sha256()) <= 0)
    failOpenssl("cannot make the test certificate");
  return s;
}

std::vector<std::uint8_t> pfxOf(const ThrowAwaySigner& s, const std::string& password) {
  // The zero arguments leave the algorithms, iteration counts and key type at the library's
  // defaults, and no extra CA certificates are added.
  const OpenSslPtr<PKCS12> p12(
      PKCS12_create(password.c_str(), kSignerName, s.key.get(), s.certificate.get(), nullptr, 0, 0, 0, 0, 0));
  if (!p12) failOpenssl("cannot make the test PFX");
  // When given a null pointer, i2d_PKCS12 allocates the DER buffer itself; owner frees it
  // whichever way the function leaves.
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(p12.get(), &der);
  const support::OpenSslBytes owner(der);
  if (length <= 0) failOpenssl("cannot encode the test PFX");
  return std::vector<std::uint8_t>(der, der + length);
}

// The file gets mode 0600 and is written through the atomic writer. A failure keeps its error
// code, but the message now names the file.
void writePrivateFile(const fs::path& file, const void* data, std::size_t size) {
  support::AtomicWriteOptions options;
  options.mode = 0600;
  options.createOnly = true;
  try {
    support::writeFileAtomically(file, std::string_view(static_cast<const char*>(data), size), options);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot write " + file.string());
  }
}

std::string readWhole(const fs::path& file) {
  std::optional<std::string> bytes = support::readWholeFile(file);
  if (!bytes) throw std::runtime_error("cannot read " + file.string());
  return std::move(*bytes);
}

// A private folder, removed with everything in it when done.
class ScratchFolder {
 public:
  // mkdtemp fills in the XXXXXX in place and creates a folder that only the current user can
  // enter, so pattern becomes the real path.
  explicit ScratchFolder(const fs::path& parent) {
    std::string pattern = (parent / "zuzudid-check-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "cannot make a scratch folder in " + parent.string());
    path_ = pattern;
  }
  ~ScratchFolder() {
    // The error-code overload keeps the destructor from throwing; a folder that cannot be removed
    // is left behind without notice.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The one signature of the file verifies over its byte ranges, made by the expected certificate.
void verifySignedFile(const fs::path& file, X509* expectedSigner) {
  pdf::TLitePDF doc;
  doc.LoadFromFile(file.string(), "", true, false);
  if (doc.GetSignatureCount() != 1)
    throw std::runtime_error("the signed test document holds " + std::to_string(doc.GetSignatureCount()) +
                             " signatures instead of 1");
  // The four values are two offset-and-length pairs, which give the byte ranges the signature
  // covers.
  std::uint64_t ranges[4] = {};
  unsigned rangeCount = 4;
  // The signature data is asked for twice: first with a null buffer to learn its length, then into
  // a buffer of that size.
  unsigned signatureLength = 0;
  if (!doc.GetSignatureRanges(0, ranges, rangeCount) || rangeCount != 4 ||
      !doc.GetSignatureData(0, nullptr, signatureLength) || signatureLength == 0)
    throw std::runtime_error("the signed test document has no signature value");
  std::vector<std::uint8_t> signature(signatureLength);
  if (!doc.GetSignatureData(0, signature.data(), signatureLength))
    throw std::runtime_error("the signed test document's signature value cannot be read");
  // The document is closed before the file is read back as raw bytes.
  doc.Close();

  const std::string bytes = readWhole(file);
  std::string covered;
  // The bound test compares each length with what remains after its offset, so offset plus length
  // cannot overflow. Example: a 1000-byte file with ranges {0, 200, 300, 700} gives 900 covered
  // bytes and skips bytes 200 to 299.
  for (int i = 0; i < 4; i += 2) {
    if (ranges[i] > bytes.size() || ranges[i + 1] > bytes.size() - ranges[i])
      throw std::runtime_error("the signed test document's byte range lies outside the file");
    covered.append(bytes, ranges[i], ranges[i + 1]);
  }
  const unsigned char* p = signature.data();
  const OpenSslPtr<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signature.size())));
  if (!cms) failOpenssl("the test signature is not PKCS#7");
  // The covered bytes are passed as detached content. CMS_BINARY stops OpenSSL from translating
  // line endings, so the digest runs over the bytes exactly as they are in the file.
  const OpenSslPtr<BIO> content(BIO_new_mem_buf(covered.data(), static_cast<int>(covered.size())));
  // The certificate is self-signed: its chain is not the point, the signature over the bytes is.
  if (!content ||
      CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
    failOpenssl("the test signature does not verify");
  // The stack is ours, the certificates in it are not.
  const support::OpenSslStackOnly<STACK_OF(X509)> signers(CMS_get0_signers(cms.get()));
  // The check passes only when the signature names exactly one signer and that signer compares
  // equal to the certificate made for this run.
  const bool bySigner =
      signers && sk_X509_num(signers.get()) == 1 && X509_cmp(sk_X509_value(signers.get(), 0), expectedSigner) == 0;
  if (!bySigner) throw std::runtime_error("the test signature names another signer");
}

}  // namespace

// ok is set only after every step up to verification has succeeded. Any std::exception on the way
// leaves ok false, with the exception's message as the detail.
SigningSelfTestResult signTestDocument(const std::string& litePDFDirectory, const fs::path& scratchParent) {
  SigningSelfTestResult result;
  try {
    const ThrowAwaySigner signer = makeSigner();
    unsigned char secret[16];
    if (RAND_bytes(secret, sizeof secret) != 1) failOpenssl("cannot make the test password");
    // 16 random bytes become a 32-character hex password, made fresh for each run.
    const std::string password = text::hexEncode(std::span<const unsigned char>(secret, sizeof secret));
    const std::vector<std::uint8_t> pfx = pfxOf(signer, password);

    std::error_code ec;
    // The scratch folder is declared before the files in it, so its destructor removes them on
    // every way out of the try block, throws included. An empty scratchParent falls back to the
    // system's temporary folder.
    const ScratchFolder scratch(scratchParent.empty() ? fs::temp_directory_path(ec) : scratchParent);
    const fs::path input = scratch.path() / "in.pdf";
    const fs::path pfxFile = scratch.path() / "signer.pfx";
    const fs::path output = scratch.path() / "out.pdf";
    const std::string document = onePageDocument();
    writePrivateFile(input, document.data(), document.size());
    writePrivateFile(pfxFile, pfx.data(), pfx.size());

    // The binding must know where the library lives before the first TLitePDF is made.
    pdf::setLitePDFDirectory(litePDFDirectory);
    {
      // As the signing job does for a PFX line.
      pdf::TLitePDF lpdf;
      pdf::MPdfSigner pdfSigner;
      lpdf.LoadFromFile(input.string(), "", true, true);
      pdfSigner.Clear();
      pdfSigner.setUsePFX(true);
      pdfSigner.setPFXFile(pfxFile.string());
      pdfSigner.setPFXPassword(password);
      pdfSigner.SignToFileExPFX(lpdf, output.string(), "Autoteste (1)", 0, pdf::TRect{10, 10, 60, 30}, 0);
      lpdf.Close();
    }
    // This runs after the inner block has ended, so the document and signer objects are gone
    // before the output is opened again.
    verifySignedFile(output, signer.certificate.get());
    result.ok = true;
    result.detail = "signed a one-page test document with a throw-away key; the signature verifies";
  } catch (const std::exception& e) {
    result.detail = e.what();
  }
  return result;
}

}  // namespace zuzudid::service
