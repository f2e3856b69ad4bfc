/*
 * Gathers revocation evidence for a certificate and its issuer (OCSP answers, CRLs and the
 * certificates of OCSP responders) from the addresses the certificate itself names. It can also
 * download a missing issuer certificate from the certificate's CA Issuers address. Before any
 * answer is used, it is checked: its signature against the issuer, the certificate's status, and
 * its validity window. A "revoked" verdict throws RevokedError, which evidenceFor never replaces
 * with another source. Answers that state a next update are kept under a SHA-256 file name in an
 * optional cache folder and reused while they are still current. Network failures from
 * httpExchange are reworded as SignatureError naming the certificate and the address.
 */
#include "pades/revocation.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "pades/http_client.h"

namespace zuzudid::pades {

namespace fs = std::filesystem;

namespace {

// CRLs of large authorities run to megabytes; an OCSP answer or a certificate is a few KiB.
constexpr std::size_t kMaxCrlBytes = 32 * 1024 * 1024;
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
// Clocks of responder and server disagree a little.
constexpr long kClockSkewSeconds = 300;

std::string openSslReason() {
  // This takes the most recent queued error, then empties the queue so stale errors do not reach
  // later messages.
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "sem motivo informado";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A verdict, not a failure to learn one: no other source may overrule it.
class RevokedError : public SignatureError {
 public:
  using SignatureError::SignatureError;
};

[[noreturn]] void revoked(X509* certificate, const std::string& source) {
  throw RevokedError("O certificado \"" + certificateName(certificate) + "\" está revogado (" + source + ")");
}

[[noreturn]] void failAt(X509* certificate, const std::string& url, const std::string& why) {
  ERR_clear_error();
  throw SignatureError("Não foi possível obter a situação de revogação do certificado \"" +
                       certificateName(certificate) + "\" em " + url + ": " + why);
}

// Writes two lowercase digits per byte: {0xAB, 0x01} gives "ab01".
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Cache file name: the SHA-256 of what identifies the answer, never a piece of the address.
std::string cacheKey(const std::string& identity) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(identity.data(), identity.size(), digest, &len, EVP_sha256(), nullptr);
  // The 32-byte digest becomes 64 hex characters plus ".der". Callers put "ocsp\n" or "crl\n"
  // first in the identity, so an OCSP answer and a CRL from the same address never share a file.
  return hex(digest, len) + ".der";
}

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

template <class T, class Encode>
Bytes derOf(T* object, Encode encode) {
  unsigned char* der = nullptr;
  const int len = encode(object, &der);
  const support::OpenSslBytes owner(der);
  // An encoding failure yields an empty result, and callers treat empty as failure.
  if (len <= 0) return {};
  return Bytes(der, der + len);
}

// http:// and https:// addresses of a general-name list; others (ldap:) are not ours to ask.
void httpUris(const GENERAL_NAMES* names, std::vector<std::string>& out) {
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)), ASN1_STRING_length(uri));
    if (text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0) out.push_back(std::move(text));
  }
}

std::vector<std::string> accessUris(X509* certificate, int method) {
  std::vector<std::string> out;
  AUTHORITY_INFO_ACCESS* aia =
      static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(certificate, NID_info_access, nullptr, nullptr));
  for (int i = 0; aia != nullptr && i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
    const ACCESS_DESCRIPTION* d = sk_ACCESS_DESCRIPTION_value(aia, i);
    if (OBJ_obj2nid(d->method) != method) continue;
    // The single location is wrapped in a temporary stack so httpUris can be reused. Freeing that
    // stack frees only the stack, not the name, which still belongs to aia.
    GENERAL_NAMES* one = sk_GENERAL_NAME_new_null();
    sk_GENERAL_NAME_push(one, d->location);
    httpUris(one, out);
    sk_GENERAL_NAME_free(one);
  }
  AUTHORITY_INFO_ACCESS_free(aia);
  return out;
}

std::vector<std::string> crlUris(X509* certificate) {
  std::vector<std::string> out;
  STACK_OF(DIST_POINT)* points =
      static_cast<STACK_OF(DIST_POINT)*>(X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr));
  for (int i = 0; points != nullptr && i < sk_DIST_POINT_num(points); ++i) {
    const DIST_POINT* p = sk_DIST_POINT_value(points, i);
    // Only a full name (type 0) carries addresses. A name relative to the CRL issuer is skipped.
    if (p->distpoint != nullptr && p->distpoint->type == 0) httpUris(p->distpoint->name.fullname, out);
  }
  sk_DIST_POINT_pop_free(points, DIST_POINT_free);
  return out;
}

// An OCSP answer that holds for this certificate: successful, signed by its issuer or by a
// responder its issuer delegated to, "good", and current. Returns "" or what is wrong.
std::string judgeOcsp(const std::string& der, X509* certificate, X509* issuer, bool mustBeCurrentForCache,
                      std::vector<Bytes>* responders) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const support::OpenSslPtr<OCSP_RESPONSE> response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  if (!response) return "a resposta não é uma resposta OCSP";
  const int status = OCSP_response_status(response.get());
  if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return std::string("o respondedor recusou a consulta (") + OCSP_response_status_str(status) + ")";
  }
  const support::OpenSslPtr<OCSP_BASICRESP> basic(OCSP_response_get1_basic(response.get()));
  if (!basic) return "a resposta OCSP não traz a resposta básica";
  const support::OpenSslPtr<X509_STORE> anchors(X509_STORE_new());
  const support::OpenSslStackOnly<STACK_OF(X509)> untrusted(sk_X509_new_null());
  // The issuer is both the anchor and an untrusted certificate, so verification finds it whether
  // it signed the answer itself or issued a delegated responder's certificate carried in the
  // answer.
  if (!anchors || !untrusted || X509_STORE_add_cert(anchors.get(), issuer) != 1 ||
      sk_X509_push(untrusted.get(), issuer) <= 0) {
    return "sem memória";
  }
  // The issuer is the anchor: the answer must come from it or from a responder it certified.
  X509_STORE_set_flags(anchors.get(), X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  if (OCSP_basic_verify(basic.get(), untrusted.get(), anchors.get(), 0) <= 0) {
    return "a assinatura da resposta OCSP não confere: " + openSslReason();
  }
  // The CertID uses SHA-1, the same hash ocspFor uses in its request. OCSP_resp_find_status
  // matches entries by this exact id.
  const support::OpenSslPtr<OCSP_CERTID> id(OCSP_cert_to_id(EVP_sha1(), certificate, issuer));
  int certStatus = -1, reason = -1;
  ASN1_GENERALIZEDTIME *revokedAt = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
  if (!id ||
      OCSP_resp_find_status(basic.get(), id.get(), &certStatus, &reason, &revokedAt, &thisUpdate, &nextUpdate) != 1) {
    return "a resposta OCSP não trata deste certificado";
  }
  // "revoked" and "stale" are markers that callers compare against, not messages for the user.
  if (certStatus == V_OCSP_CERTSTATUS_REVOKED) return "revoked";
  if (certStatus != V_OCSP_CERTSTATUS_GOOD) return "o respondedor não conhece o certificado (situação desconhecida)";
  // Each end of the window allows 300 seconds of clock skew. A maxsec of -1 puts no limit on the
  // age of thisUpdate.
  if (OCSP_check_validity(thisUpdate, nextUpdate, kClockSkewSeconds, -1) != 1) {
    ERR_clear_error();
    return "a resposta OCSP está fora do seu período de validade";
  }
  // An answer from the cache must name a next update that is still ahead. A freshly fetched answer
  // may lack one, and is then only not kept.
  if (mustBeCurrentForCache && (nextUpdate == nullptr || X509_cmp_time(nextUpdate, nullptr) <= 0)) return "stale";
  if (responders != nullptr) {
    const STACK_OF(X509)* certs = OCSP_resp_get0_certs(basic.get());
    // Responder certificates are appended only for an answer that passed every check.
    for (int i = 0; i < sk_X509_num(certs); ++i) responders->push_back(derOf(sk_X509_value(certs, i), i2d_X509));
  }
  return "";
}

// Can it be kept? Only an answer that says until when it holds.
bool ocspHasNextUpdate(const std::string& der, X509* certificate, X509* issuer) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const support::OpenSslPtr<OCSP_RESPONSE> response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  const support::OpenSslPtr<OCSP_BASICRESP> basic(response ? OCSP_response_get1_basic(response.get()) : nullptr);
  const support::OpenSslPtr<OCSP_CERTID> id(OCSP_cert_to_id(EVP_sha1(), certificate, issuer));
  int st = 0, reason = 0;
  ASN1_GENERALIZEDTIME *rev = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
  return basic && id &&
         OCSP_resp_find_status(basic.get(), id.get(), &st, &reason, &rev, &thisUpdate, &nextUpdate) == 1 &&
         nextUpdate != nullptr;
}

// DER is tried first, then PEM from a fresh memory BIO. Errors from the failed attempt are cleared
// either way.
support::OpenSslPtr<X509_CRL> parseCrl(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  support::OpenSslPtr<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size())));
  if (crl) return crl;
  const support::OpenSslPtr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  crl.reset(bio ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return crl;
}

// A CRL that holds for this certificate: issued and signed by its issuer, current, and not
// listing it. Returns "" or what is wrong.
std::string judgeCrl(X509_CRL* crl, X509* certificate, X509* issuer, bool mustBeCurrentForCache) {
  // The issuer name is compared before the signature is checked, so a CRL from another authority
  // gets its own message.
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) != 0) {
    return "a LCR não é do emissor do certificado";
  }
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (key == nullptr || X509_CRL_verify(crl, key) != 1) {
    return "a assinatura da LCR não confere com a do emissor: " + openSslReason();
  }
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  // An expired CRL from the cache counts as "stale", which leads to a new download. A freshly
  // downloaded CRL that has expired is an error.
  if (next != nullptr && X509_cmp_time(next, nullptr) <= 0) return mustBeCurrentForCache ? "stale" : "a LCR venceu";
  // A CRL without a next update is never reused from the cache.
  if (mustBeCurrentForCache && next == nullptr) return "stale";
  X509_REVOKED* revoked = nullptr;
  // The listing is checked only after the currency checks, so an expired CRL that lists the
  // certificate reports its expiry rather than revocation.
  if (X509_CRL_get0_by_cert(crl, &revoked, certificate) == 1) return "revoked";
  return "";
}

}  // namespace

std::string certificateName(X509* certificate) {
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(certificate), buf, sizeof buf);
  return buf;
}

std::string RevocationSource::fetch(X509* certificate, const std::string& url, const std::string& contentType,
                                    const std::vector<unsigned char>& body, const std::string& accept) const {
  HttpExchange x;
  x.url = url;
  x.timeoutSeconds = options_.timeoutSeconds;
  // A POST (an OCSP query) may answer up to 1 MiB. A GET (a CRL or an issuer certificate) may
  // answer up to 32 MiB.
  x.maxBytes = contentType.empty() ? kMaxCrlBytes : kMaxAnswerBytes;
  x.contentType = contentType;
  x.body = body;
  x.accept = accept;
  HttpAnswer answer;
  try {
    answer = httpExchange(x);
  } catch (const HttpFailure& f) {
    // failAt never returns, so no case falls through to the next.
    switch (f.kind) {
      case HttpFailure::Kind::TooLarge:
        failAt(certificate, url, "a resposta passa de " + f.detail + " bytes");
      case HttpFailure::Kind::TimedOut:
        failAt(certificate, url, "sem resposta em " + f.detail + " segundos (REVOCATION_TIMEOUT_SECONDS)");
      default:
        failAt(certificate, url, "o endereço não responde: " + f.detail);
    }
  }
  // Any status other than 200 fails, including redirects, since those are not followed.
  if (answer.status != 200) failAt(certificate, url, "respondeu HTTP " + std::to_string(answer.status));
  return std::move(answer.body);
}

std::string RevocationSource::cached(const std::string& key) const {
  // An empty folder turns caching off. A missing file also yields "", which callers treat as a
  // miss.
  if (options_.cacheFolder.empty()) return {};
  std::ifstream in(options_.cacheFolder / key, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void RevocationSource::keep(const std::string& key, const Bytes& der) const {
  if (options_.cacheFolder.empty()) return;
  std::error_code ec;
  // An error here stays in ec and ends in the throw below.
  fs::create_directories(options_.cacheFolder, ec);
  // Written beside its name and renamed: a reader sees a whole answer or none.
  unsigned char nonce[8] = {};
  RAND_bytes(nonce, sizeof nonce);
  // The process id and random bytes keep concurrent writers, in this process or another, from
  // sharing a temporary file.
  const fs::path temp = options_.cacheFolder / (key + "." + std::to_string(::getpid()) + "." + hex(nonce, 8) + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    if (!out) ec = std::make_error_code(std::errc::io_error);
  }
  // The rename replaces any existing file of that name, so readers never see a partly written
  // answer.
  if (!ec) fs::rename(temp, options_.cacheFolder / key, ec);
  if (ec) {
    fs::remove(temp);
    throw SignatureError("A pasta de cache de revogação " + options_.cacheFolder.string() +
                         " (REVOCATION_CACHE_FOLDER) não pode ser gravada: " + ec.message());
  }
}

Bytes RevocationSource::ocspFor(X509* certificate, X509* issuer, const std::string& url,
                                std::vector<Bytes>& responders) const {
  const support::OpenSslPtr<OCSP_CERTID> id(OCSP_cert_to_id(EVP_sha1(), certificate, issuer));
  const Bytes idDer = id ? derOf(id.get(), i2d_OCSP_CERTID) : Bytes();
  if (idDer.empty()) failAt(certificate, url, "a consulta OCSP não pode ser montada");
  // The address and the hex CertID together give different certificates at the same responder
  // different files.
  const std::string key = cacheKey("ocsp\n" + url + "\n" + hex(idDer.data(), idDer.size()));
  if (const std::string kept = cached(key); !kept.empty()) {
    // Any verdict other than "" leads to a fresh request, a cached "revoked" included. Responder
    // certificates gathered during that judgment are dropped.
    if (judgeOcsp(kept, certificate, issuer, true, &responders).empty()) return toBytes(kept);
    responders.clear();
  }
  // No nonce: the answer is kept and given again until its next update.
  const support::OpenSslPtr<OCSP_REQUEST> request(OCSP_REQUEST_new());
  OCSP_CERTID* idCopy = id ? OCSP_CERTID_dup(id.get()) : nullptr;
  // On success, OCSP_request_add0_id takes ownership of idCopy. Otherwise it is freed here, before
  // failAt throws.
  if (!request || idCopy == nullptr || OCSP_request_add0_id(request.get(), idCopy) == nullptr) {
    OCSP_CERTID_free(idCopy);
    failAt(certificate, url, "a consulta OCSP não pode ser montada");
  }
  const Bytes query = derOf(request.get(), i2d_OCSP_REQUEST);
  const std::string der = fetch(certificate, url, "application/ocsp-request", query, "application/ocsp-response");
  const std::string verdict = judgeOcsp(der, certificate, issuer, false, &responders);
  if (verdict == "revoked") {
    revoked(certificate, "OCSP " + url);
  }
  if (!verdict.empty()) failAt(certificate, url, verdict);
  // judgeOcsp without the cache rule accepts answers that have no next update. Those answers are
  // returned but not kept.
  if (ocspHasNextUpdate(der, certificate, issuer)) keep(key, toBytes(der));
  return toBytes(der);
}

Bytes RevocationSource::crlFor(X509* certificate, X509* issuer, const std::string& url) const {
  const std::string key = cacheKey("crl\n" + url);
  if (const std::string kept = cached(key); !kept.empty()) {
    const support::OpenSslPtr<X509_CRL> crl = parseCrl(kept);
    if (crl) {
      const std::string verdict = judgeCrl(crl.get(), certificate, issuer, true);
      if (verdict.empty()) return toBytes(kept);
      // Unlike OCSP, a revoked verdict from a cached CRL is final. A stale or otherwise failing
      // cached CRL leads to a download.
      if (verdict == "revoked") {
        revoked(certificate, "LCR " + url);
      }
    }
  }
  const std::string body = fetch(certificate, url, "", {}, "");
  const support::OpenSslPtr<X509_CRL> crl = parseCrl(body);
  if (!crl) failAt(certificate, url, "a resposta não é uma LCR");
  const std::string verdict = judgeCrl(crl.get(), certificate, issuer, false);
  if (verdict == "revoked") {
    revoked(certificate, "LCR " + url);
  }
  if (!verdict.empty()) failAt(certificate, url, verdict);
  // Re-encoding means a CRL downloaded as PEM is kept and returned as DER.
  const Bytes der = derOf(crl.get(), i2d_X509_CRL);
  if (X509_CRL_get0_nextUpdate(crl.get()) != nullptr) keep(key, der);
  return der;
}

RevocationEvidence RevocationSource::evidenceFor(X509* certificate, X509* issuer) const {
  RevocationEvidence evidence;
  const std::vector<std::string> ocsp = accessUris(certificate, NID_ad_OCSP);
  const std::vector<std::string> crls = crlUris(certificate);
  if (ocsp.empty() && crls.empty()) {
    throw SignatureError("O certificado \"" + certificateName(certificate) +
                         "\" não indica onde consultar sua revogação (nem OCSP nem LCR por HTTP)");
  }
  // Only the first OCSP address is asked, and its failure ends the call. CRLs are still gathered
  // when OCSP succeeds, so both kinds can appear in the evidence.
  if (!ocsp.empty())
    evidence.ocspResponses.push_back(ocspFor(certificate, issuer, ocsp.front(), evidence.certificates));
  // Of several distribution points one that answers will do; the last failure is told.
  for (std::size_t i = 0; i < crls.size(); ++i) {
    try {
      evidence.crls.push_back(crlFor(certificate, issuer, crls[i]));
      break;
    } catch (const RevokedError&) {
      throw;
    } catch (const SignatureError&) {
      if (i + 1 == crls.size()) throw;
    }
  }
  return evidence;
}

support::OpenSslPtr<X509> RevocationSource::fetchIssuer(X509* certificate) const {
  const std::vector<std::string> urls = accessUris(certificate, NID_ad_ca_issuers);
  // Without an http CA Issuers address there is nothing to download, and the caller receives null.
  if (urls.empty()) return nullptr;
  const std::string& url = urls.front();
  const std::string body = fetch(certificate, url, "", {}, "");
  std::vector<support::OpenSslPtr<X509>> candidates;
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  // The body is read as one DER certificate. Failing that, it is read both as a signed PKCS#7
  // bundle and as a series of PEM certificates, and all results become candidates.
  if (X509* der = d2i_X509(nullptr, &p, static_cast<long>(body.size()))) {
    candidates.emplace_back(der);
  } else {
    p = reinterpret_cast<const unsigned char*>(body.data());
    const support::OpenSslPtr<PKCS7> bundle(d2i_PKCS7(nullptr, &p, static_cast<long>(body.size())));
    STACK_OF(X509)* certs = bundle && PKCS7_type_is_signed(bundle.get()) ? bundle->d.sign->cert : nullptr;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
      // The bundle frees its own certificates when it goes out of scope, so each candidate takes
      // its own reference.
      X509_up_ref(sk_X509_value(certs, i));
      candidates.emplace_back(sk_X509_value(certs, i));
    }
    const support::OpenSslPtr<BIO> bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
    while (bio) {
      X509* pem = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (pem == nullptr) break;
      candidates.emplace_back(pem);
    }
  }
  // This clears the errors queued by the parse attempts that failed.
  ERR_clear_error();
  for (auto& c : candidates) {
    // The first candidate that X509_check_issued accepts as the certificate's issuer is returned.
    // The rest are freed with the vector.
    if (X509_check_issued(c.get(), certificate) == X509_V_OK) return std::move(c);
  }
  throw SignatureError("O endereço do emissor " + url + " do certificado \"" + certificateName(certificate) +
                       "\" não dá o certificado que o emitiu");
}

}  // namespace zuzudid::pades
