/*
 * Asks an RFC 3161 timestamp authority to stamp a SHA-256 digest and returns the authority's token
 * as DER, but only after checking it. requestTimestamp builds a query with a random nonce that
 * asks for the authority's certificate. post sends it through httpExchange, with basic credentials
 * read fresh from the password file and wiped afterwards. The answer is then parsed and its
 * status, imprint and nonce are compared with the query, and verifyToken checks the token's
 * signer, usage and signature. Every failure goes through fail, which throws a SignatureError
 * whose message starts with the authority's URL.
 */
#include "pades/tsa_client.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "pades/http_client.h"
#include "support/openssl_ptr.h"

namespace zuzudid::pades {

namespace {

// The limit of what an authority may answer: a token with a certificate chain is a few KiB.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// Callers build the message, including any openSslReason text, before this runs, so clearing the
// queue here loses nothing and keeps old errors out of later reasons.
[[noreturn]] void fail(const TsaOptions& tsa, const std::string& what) {
  ERR_clear_error();
  throw SignatureError("Timestamp authority " + tsa.url + ": " + what);
}

// The password file's first line, the line end left off. Wiped by the caller.
std::string readPassword(const TsaOptions& tsa) {
  std::ifstream in(tsa.passwordFile, std::ios::binary);
  if (!in) fail(tsa, "the password file " + tsa.passwordFile.string() + " cannot be read");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the text before the first CR or LF counts, so "secret\r\nrest" gives "secret". The tail
  // is wiped before resize so that it does not stay in the string's buffer.
  const std::size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) {
    OPENSSL_cleanse(text.data() + end, text.size() - end);
    text.resize(end);
  }
  return text;
}

std::string post(const TsaOptions& tsa, const std::vector<unsigned char>& query) {
  HttpExchange x;
  x.url = tsa.url;
  x.timeoutSeconds = tsa.timeoutSeconds;
  x.maxBytes = kMaxAnswerBytes;
  x.contentType = "application/timestamp-query";
  x.accept = "application/timestamp-reply";
  x.body = query;
  x.user = tsa.user;
  // Credentials are sent only when both TSA_USER and TSA_PASSWORD_FILE are set, and the file is
  // read again for each request.
  if (!tsa.user.empty() && !tsa.passwordFile.empty()) x.password = readPassword(tsa);
  HttpAnswer answer;
  try {
    answer = httpExchange(x);
  } catch (const HttpFailure& f) {
    // The password is wiped on this path before fail throws, and at the next wipe after a success.
    // The cases need no break because fail never returns.
    if (!x.password.empty()) OPENSSL_cleanse(x.password.data(), x.password.size());
    switch (f.kind) {
      case HttpFailure::Kind::TooLarge:
        fail(tsa, "the answer is larger than " + f.detail + " bytes");
      case HttpFailure::Kind::TimedOut:
        fail(tsa, "no answer within " + f.detail + " seconds (TSA_TIMEOUT_SECONDS)");
      default:
        fail(tsa, "cannot be reached: " + f.detail);
    }
  }
  if (!x.password.empty()) OPENSSL_cleanse(x.password.data(), x.password.size());
  // 401 and 403 get a message of their own so that bad credentials can be told apart from other
  // HTTP errors.
  if (answer.status == 401 || answer.status == 403) {
    fail(tsa, "refused the credentials (HTTP " + std::to_string(answer.status) + ")");
  }
  if (answer.status != 200) fail(tsa, "answered HTTP " + std::to_string(answer.status));
  return std::move(answer.body);
}

// The first queued OpenSSL error as text, or what stands for it.
std::string openSslReason() {
  // Reads the most recent queued error without removing it. Zero means the queue is empty.
  const unsigned long e = ERR_peek_last_error();
  if (e == 0) return "no reason given";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// RFC 3161 section 2.3: the authority's certificate has exactly one extended key usage,
// timeStamping, and the extension is critical.
bool forTimestamping(X509* certificate) {
  // Checks the first extendedKeyUsage extension. A second search that starts after it finds any
  // duplicate, and a duplicate is rejected.
  const int at = X509_get_ext_by_NID(certificate, NID_ext_key_usage, -1);
  if (at < 0 || X509_EXTENSION_get_critical(X509_get_ext(certificate, at)) != 1) return false;
  if (X509_get_ext_by_NID(certificate, NID_ext_key_usage, at) >= 0) return false;
  // The usage bits must equal XKU_TIMESTAMP exactly, so timeStamping together with, say,
  // codeSigning fails.
  return (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) != 0 &&
         X509_get_extended_key_usage(certificate) == XKU_TIMESTAMP;
}

// The token is the authority's own before it is embedded: its signer's certificate came with it
// (the request asked for it), is made for timestamping, is the one the token's signing-certificate
// attribute names, its signature verifies and, with TSA_CA_FILE, it chains to one of those
// certificates.
void verifyToken(const TsaOptions& tsa, PKCS7* token) {
  // The signed type is checked first, because d.sign is only meaningful for signed PKCS#7.
  if (PKCS7_type_is_signed(token) == 0 || token->d.sign == nullptr) fail(tsa, "the timestamp token is not signed");
  STACK_OF(X509)* certificates = token->d.sign->cert;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(token);
  if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) != 1) {
    fail(tsa, "the timestamp token does not have exactly one signer");
  }
  const PKCS7_ISSUER_AND_SERIAL* id = sk_PKCS7_SIGNER_INFO_value(signers, 0)->issuer_and_serial;
  // The signer is looked up only among the certificates the token carries, by the issuer and
  // serial of its single SignerInfo.
  X509* signer = certificates != nullptr && id != nullptr
                     ? X509_find_by_issuer_and_serial(certificates, id->issuer, id->serial)
                     : nullptr;
  if (signer == nullptr) {
    fail(tsa, "the timestamp token does not carry its authority's certificate, although the request asked for it");
  }
  if (!forTimestamping(signer)) {
    fail(tsa,
         "the timestamp token's certificate is not made for timestamping (its extended key usage must be "
         "timeStamping alone, marked critical)");
  }
  support::OpenSslPtr<X509_STORE> anchors(X509_STORE_new());
  if (!anchors) fail(tsa, "out of memory");
  if (!tsa.caFile.empty()) {
    if (X509_STORE_load_file(anchors.get(), tsa.caFile.c_str()) != 1) {
      fail(tsa, "the certificates of TSA_CA_FILE " + tsa.caFile.string() + " cannot be read");
    }
  } else {
    // No anchors given: the token's own certificate stands as one, so the signature, the
    // signing-certificate attribute and the certificate's use are still checked.
    if (X509_STORE_add_cert(anchors.get(), signer) != 1) fail(tsa, "out of memory");
    // PARTIAL_CHAIN lets the signer's own certificate end the chain even when it is not
    // self-signed.
    X509_STORE_set_flags(anchors.get(), X509_V_FLAG_PARTIAL_CHAIN);
  }
  // Clears older errors so that openSslReason reports why this verification failed.
  ERR_clear_error();
  X509* verified = nullptr;
  const int ok = TS_RESP_verify_signature(token, certificates, anchors.get(), &verified);
  // The certificate handed back is owned here, so the wrapper frees it on every path, fail
  // included.
  const support::OpenSslPtr<X509> verifiedOwner(verified);
  if (ok != 1) {
    fail(tsa, std::string("the timestamp token does not verify") + (tsa.caFile.empty() ? "" : " against TSA_CA_FILE") +
                  ": " + openSslReason());
  }
}

}  // namespace

std::vector<std::uint8_t> requestTimestamp(const TsaOptions& tsa, const std::vector<std::uint8_t>& digest) {
  // Only the URL is checked for emptiness; credentials and the CA file stay optional.
  if (tsa.url.empty()) throw SignatureError("A timestamp needs TSA_URL (the timestamp authority)");
  ERR_clear_error();

  // The request: SHA-256 imprint, a random 64-bit nonce, and the authority's certificate asked for.
  support::OpenSslPtr<TS_REQ> req(TS_REQ_new());
  support::OpenSslPtr<TS_MSG_IMPRINT> imprint(TS_MSG_IMPRINT_new());
  support::OpenSslPtr<X509_ALGOR> algorithm(X509_ALGOR_new());
  unsigned char nonceBytes[8];
  // A failure of the random generator is reported in the same words as a failed allocation.
  if (!req || !imprint || !algorithm || RAND_bytes(nonceBytes, sizeof nonceBytes) != 1) fail(tsa, "out of memory");
  // Clearing the top bit makes the big-endian 8 bytes a positive INTEGER: a leading 0xFF becomes
  // 0x7F, which leaves 63 random bits.
  nonceBytes[0] &= 0x7F;  // positive
  support::OpenSslPtr<BIGNUM> nonceBn(BN_bin2bn(nonceBytes, sizeof nonceBytes, nullptr));
  support::OpenSslPtr<ASN1_INTEGER> nonce(nonceBn ? BN_to_ASN1_INTEGER(nonceBn.get(), nullptr) : nullptr);
  if (!nonce || X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) != 1 ||
      TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<unsigned char*>(digest.data()),
                             static_cast<int>(digest.size())) != 1 ||
      TS_REQ_set_version(req.get(), 1) != 1 || TS_REQ_set_msg_imprint(req.get(), imprint.get()) != 1 ||
      TS_REQ_set_nonce(req.get(), nonce.get()) != 1 || TS_REQ_set_cert_req(req.get(), 1) != 1) {
    fail(tsa, "the request cannot be built");
  }
  unsigned char* der = nullptr;
  const int derLen = i2d_TS_REQ(req.get(), &der);
  // queryOwner frees OpenSSL's buffer once query has its own copy, and on the failure paths as
  // well.
  const support::OpenSslBytes queryOwner(der);
  if (derLen <= 0) fail(tsa, "the request cannot be encoded");
  const std::vector<unsigned char> query(der, der + derLen);

  const std::string body = post(tsa, query);

  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  support::OpenSslPtr<TS_RESP> resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(body.size())));
  // The whole body must be exactly one TimeStampResp. Trailing bytes after it are rejected, just
  // like a failed parse.
  if (!resp || p != reinterpret_cast<const unsigned char*>(body.data()) + body.size()) {
    fail(tsa, "the answer is not an RFC 3161 timestamp response");
  }
  TS_STATUS_INFO* statusInfo = TS_RESP_get_status_info(resp.get());
  const long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(statusInfo));
  // PKIStatus 0 (granted) and 1 (grantedWithMods) are accepted; any other status, such as 2
  // (rejection), fails.
  if (status != 0 && status != 1) fail(tsa, "refused the request (PKIStatus " + std::to_string(status) + ")");
  PKCS7* token = TS_RESP_get_token(resp.get());
  TS_TST_INFO* info = TS_RESP_get_tst_info(resp.get());
  if (token == nullptr || info == nullptr) fail(tsa, "granted the request without a timestamp token");

  // The token must be for this request: same imprint, same nonce.
  TS_MSG_IMPRINT* gotImprint = TS_TST_INFO_get_msg_imprint(info);
  const X509_ALGOR* gotAlgorithm = gotImprint ? TS_MSG_IMPRINT_get_algo(gotImprint) : nullptr;
  const ASN1_OCTET_STRING* gotDigest = gotImprint ? TS_MSG_IMPRINT_get_msg(gotImprint) : nullptr;
  // The length is compared before CRYPTO_memcmp so that the comparison never reads past the
  // received digest.
  if (gotAlgorithm == nullptr || gotDigest == nullptr || OBJ_obj2nid(gotAlgorithm->algorithm) != NID_sha256 ||
      ASN1_STRING_length(gotDigest) != static_cast<int>(digest.size()) ||
      CRYPTO_memcmp(ASN1_STRING_get0_data(gotDigest), digest.data(), digest.size()) != 0) {
    fail(tsa, "the timestamp token is for another message imprint");
  }
  const ASN1_INTEGER* gotNonce = TS_TST_INFO_get_nonce(info);
  // The nonce ties the token to this query, so a token made for an earlier request with the same
  // digest is refused.
  if (gotNonce == nullptr || ASN1_INTEGER_cmp(gotNonce, nonce.get()) != 0) {
    fail(tsa, "the timestamp token does not carry the nonce of the request");
  }
  // The signature is checked only after the imprint and nonce match, so a token for another
  // request never reaches verification.
  verifyToken(tsa, token);

  unsigned char* tokenDer = nullptr;
  // Only the token (the PKCS#7 ContentInfo) is encoded and returned, not the whole response with
  // its status.
  const int tokenLen = i2d_PKCS7(token, &tokenDer);
  const support::OpenSslBytes tokenOwner(tokenDer);
  if (tokenLen <= 0) fail(tsa, "the timestamp token cannot be encoded");
  return std::vector<std::uint8_t>(tokenDer, tokenDer + tokenLen);
}

}  // namespace zuzudid::pades
