// Signatures with a certificate's key, wherever it lives, and the detached PKCS#7 SignedData.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <mutex>
#include <utility>

#include "certificates/store/internal.h"
#include "support/atomic_file.h"

namespace zuzudid::certstore {

namespace {

// DER of DigestInfo { AlgorithmIdentifier { oid, NULL }, OCTET STRING hash }. The hash is taken
// as given, whatever its length, as the Windows key services take it.
Bytes digestInfo(DigestAlgorithm algorithm, ByteView hash) {
  // Each array below is the DER of one algorithm's object identifier, copied whole into the
  // AlgorithmIdentifier. kSha256 has 11 bytes, so with a SHA-256 hash of 32 bytes the result is
  // 2+11+2 = 15 bytes of AlgorithmIdentifier plus 2+32 = 34 bytes of OCTET STRING, wrapped as 2+49
  // = 51 bytes.
  static const std::uint8_t kMd2[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02};
  static const std::uint8_t kMd4[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x04};
  static const std::uint8_t kMd5[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05};
  static const std::uint8_t kSha1[] = {0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a};
  static const std::uint8_t kSha256[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  static const std::uint8_t kSha512[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
  ByteView oid;
  switch (algorithm) {
    case DigestAlgorithm::MD2:
      oid = kMd2;
      break;
    case DigestAlgorithm::MD4:
      oid = kMd4;
      break;
    case DigestAlgorithm::MD5:
      oid = kMd5;
      break;
    case DigestAlgorithm::SHA1:
      oid = kSha1;
      break;
    case DigestAlgorithm::SHA256:
      oid = kSha256;
      break;
    case DigestAlgorithm::SHA512:
      oid = kSha512;
      break;
  }
  // Every length below is written as a single byte, which DER reads as a length only up to 127.
  // The longest identifier gives an AlgorithmIdentifier of 15 bytes, and a 100-byte hash gives 102
  // bytes of OCTET STRING, so the outer SEQUENCE holds at most 117 bytes and stays in that
  // one-byte form.
  if (hash.size() > 100) detail::fail(winerr::kNteBadData, "hash value too long");
  // AlgorithmIdentifier = SEQUENCE { oid, NULL }
  Bytes algId{0x30, static_cast<std::uint8_t>(oid.size() + 2)};
  algId.insert(algId.end(), oid.begin(), oid.end());
  algId.push_back(0x05);
  algId.push_back(0x00);
  Bytes octets{0x04, static_cast<std::uint8_t>(hash.size())};
  octets.insert(octets.end(), hash.begin(), hash.end());
  Bytes out{0x30, static_cast<std::uint8_t>(algId.size() + octets.size())};
  out.insert(out.end(), algId.begin(), algId.end());
  out.insert(out.end(), octets.begin(), octets.end());
  return out;
}

// RSA PKCS#1 v1.5 (block type 1) over the given DigestInfo with a software key.
Bytes softwareSign(EVP_PKEY* key, ByteView input) {
  // Only RSA is handled because the input is already a complete DigestInfo, which is what PKCS#1
  // v1.5 block type 1 pads. No digest is set on the context, so OpenSSL signs the input bytes as
  // they are.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) detail::fail(winerr::kNteBadKey, "the key is not an RSA key");
  const support::OpenSslPtr<EVP_PKEY_CTX> owner(EVP_PKEY_CTX_new_from_pkey(cryptoContext(), key, nullptr));
  EVP_PKEY_CTX* ctx = owner.get();
  std::size_t length = 0;
  // The first EVP_PKEY_sign passes no output buffer and only reports the largest signature size,
  // which sizes the buffer for the second call.
  if (!ctx || EVP_PKEY_sign_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_sign(ctx, nullptr, &length, input.data(), input.size()) <= 0)
    detail::fail(winerr::kNteBadKey, "software signature cannot start: " + detail::opensslErrors());
  Bytes signature(length);
  if (EVP_PKEY_sign(ctx, signature.data(), &length, input.data(), input.size()) <= 0)
    detail::fail(winerr::kNteBadKey, "software signature failed: " + detail::opensslErrors());
  // The second call sets length to the bytes actually written, which may be fewer than the size it
  // reported.
  signature.resize(length);
  return signature;
}

// Only token keys receive the content. A software key always signs the DigestInfo alone.
Bytes signDigestInfo(const Certificate& certificate, ByteView info, const std::span<const ByteView>* content) {
  const Certificate::Impl& impl = certificate.impl();
  switch (impl.keyKind) {
    case KeyKind::None:
      detail::fail(winerr::kNteBadKeyset, "the certificate has no private key");
    case KeyKind::Software: {
      detail::PkeyPtr key = detail::softwareKey(certificate);
      return softwareSign(key.get(), info);
    }
    case KeyKind::Token:
      return detail::tokenSign(*impl.tokenKey, info, content);
  }
  detail::fail(winerr::kNteBadKeyset, "unknown key kind");
}

// The pieces are hashed as one stream, so {"ab","c"} and {"abc"} give the same digest. Empty
// pieces are skipped, and once a step fails, ok stays false and no further calls are made.
Bytes sha256(std::span<const ByteView> content) {
  const support::OpenSslPtr<EVP_MD> md(EVP_MD_fetch(cryptoContext(), "SHA256", nullptr));
  const support::OpenSslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  bool ok = md && ctx && EVP_DigestInit_ex(ctx.get(), md.get(), nullptr);
  for (ByteView piece : content)
    if (ok && !piece.empty()) ok = EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &length);
  if (!ok) detail::fail(winerr::kNteFail, "SHA-256 failed: " + detail::opensslErrors());
  return Bytes(digest, digest + length);
}

}  // namespace

namespace detail {

// Each return hands the caller a reference of its own (up_ref), so releasing the PkeyPtr never
// frees the key held in impl or in the memo.
PkeyPtr softwareKey(const Certificate& certificate) {
  const Certificate::Impl& impl = certificate.impl();
  if (impl.memoryKey) {
    EVP_PKEY_up_ref(impl.memoryKey.get());
    return PkeyPtr(impl.memoryKey.get());
  }
  // The mutex stays held across the file read, so concurrent first calls for one certificate read
  // and parse the file once. A failed read or parse leaves the memo empty, and the next call tries
  // again.
  std::lock_guard<std::mutex> lock(impl.keyMemo->mutex);
  if (impl.keyMemo->key) {
    EVP_PKEY_up_ref(impl.keyMemo->key.get());
    return PkeyPtr(impl.keyMemo->key.get());
  }
  std::optional<std::string> read = support::readWholeFile(impl.keyFile);
  if (!read) fail(winerr::kNteBadKeyset, "the key file of store entry " + impl.entryName + " cannot be read");
  std::string pem = std::move(*read);
  PkeyPtr key;
  {
    const support::OpenSslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (bio) key.reset(PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, nullptr, nullptr, cryptoContext(), nullptr));
  }
  // The PEM text holds the unencrypted key, so it is wiped whether or not parsing succeeded.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!key) fail(winerr::kNteBadKeyset, "the key file of store entry " + impl.entryName + " is not a key");
  // One reference goes to the memo and one to the caller, so the key's count is two when it is
  // returned.
  EVP_PKEY_up_ref(key.get());
  impl.keyMemo->key.reset(key.get());
  return key;
}

}  // namespace detail

// A software key needs no login and the PIN is ignored. A missing key and a failed token login set
// the last error as well as returning the code.
std::uint32_t loginToken(const Certificate& certificate, std::string_view pin) {
  const Certificate::Impl& impl = certificate.impl();
  switch (impl.keyKind) {
    case KeyKind::None:
      setLastError(winerr::kNteBadKeyset);
      return winerr::kNteBadKeyset;
    case KeyKind::Software:
      return winerr::kSuccess;
    case KeyKind::Token:
      break;
  }
  std::uint32_t code = detail::tokenLogin(*impl.tokenKey, pin);
  if (code != winerr::kSuccess) setLastError(code);
  return code;
}

// The caller's hash is wrapped as given. No content is passed, so a token receives only the
// DigestInfo.
Bytes signHash(const Certificate& certificate, DigestAlgorithm algorithm, ByteView hash) {
  Bytes info = digestInfo(algorithm, hash);
  return signDigestInfo(certificate, info, nullptr);
}

namespace {

// The SignedData of a SHA-256 digest; content, when known, serves tokens that hash themselves.
Bytes buildSignedData(const Certificate& certificate, ByteView digest, const std::span<const ByteView>* content) {
  // The signature is made first, over the DigestInfo of the digest itself. The SignedData carries
  // no signed attributes, so this value goes directly into the signer's encrypted digest.
  Bytes signature = signDigestInfo(certificate, digestInfo(DigestAlgorithm::SHA256, digest), content);

  X509* signer = certificate.x509();
  const support::OpenSslPtr<PKCS7> p7(PKCS7_new_ex(cryptoContext(), nullptr));
  if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) || !PKCS7_content_new(p7.get(), NID_pkcs7_data))
    detail::fail(winerr::kNteFail, "PKCS#7 cannot be built: " + detail::opensslErrors());
  support::OpenSslPtr<PKCS7_SIGNER_INFO> infoOwner(PKCS7_SIGNER_INFO_new());
  PKCS7_SIGNER_INFO* info = infoOwner.get();
  EVP_PKEY* publicKey = X509_get0_pubkey(signer);
  const support::OpenSslPtr<EVP_MD> md(EVP_MD_fetch(cryptoContext(), "SHA256", nullptr));
  // PKCS7_SIGNER_INFO_set fills in the issuer, serial and algorithms from the signer certificate,
  // its public key and SHA-256.
  if (!info || !publicKey || !md || PKCS7_SIGNER_INFO_set(info, signer, publicKey, md.get()) <= 0)
    detail::fail(winerr::kNteBadKey, "PKCS#7 signer cannot be described: " + detail::opensslErrors());
  // PKCS7_SIGNER_INFO_set keeps a reference to the key for its own signing, which is not used.
  const support::OpenSslPtr<EVP_PKEY> unusedKey(std::exchange(info->pkey, nullptr));
  // Until PKCS7_add_signer succeeds, infoOwner still frees the signer info if any earlier step
  // fails.
  if (!PKCS7_add_signer(p7.get(), info))
    detail::fail(winerr::kNteFail, "PKCS#7 signer cannot be added: " + detail::opensslErrors());
  static_cast<void>(infoOwner.release());  // p7 owns it now
  // The detached flag keeps the content out of the encoding, so a verifier must supply the same
  // bytes that were hashed.
  if (!ASN1_OCTET_STRING_set(info->enc_digest, signature.data(), static_cast<int>(signature.size())) ||
      !PKCS7_add_certificate(p7.get(), signer) || !PKCS7_set_detached(p7.get(), 1))
    detail::fail(winerr::kNteFail, "PKCS#7 cannot be completed: " + detail::opensslErrors());

  Bytes out = detail::derOf(i2d_PKCS7, p7.get());
  // An empty encoding is treated as the only sign that DER encoding failed.
  if (out.empty()) detail::fail(winerr::kNteFail, "PKCS#7 cannot be encoded: " + detail::opensslErrors());
  return out;
}

// The calling form of both entry points: make(), then the value into out.
template <class Make>
std::uint32_t intoCallersBuffer(Make make, std::uint8_t* out, std::uint32_t* outLength) {
  // The length pointer is required, but out may be null to ask for the size alone. For example, a
  // 1200-byte value with *outLength 1024 returns kMoreData with *outLength set to 1200, and a
  // second call with that size copies the value.
  if (!outLength) {
    setLastError(winerr::kInvalidParameter);
    return winerr::kInvalidParameter;
  }
  Bytes value;
  try {
    // make() runs on every call, so a size query followed by the real call signs twice. Exceptions
    // other than these two propagate to the caller.
    value = make();
  } catch (const StoreError& e) {
    setLastError(e.code());
    return e.code();
  } catch (const std::bad_alloc&) {
    setLastError(winerr::kNotEnoughMemory);
    return winerr::kNotEnoughMemory;
  }
  std::uint32_t needed = static_cast<std::uint32_t>(value.size());
  if (!out) {
    *outLength = needed;
    return winerr::kSuccess;
  }
  if (*outLength < needed) {
    *outLength = needed;
    setLastError(winerr::kMoreData);
    return winerr::kMoreData;
  }
  std::copy(value.begin(), value.end(), out);
  *outLength = needed;
  return winerr::kSuccess;
}

}  // namespace

// The content is passed on, so a token that hashes for itself can be given the same bytes that
// were digested here.
Bytes signDetached(const Certificate& certificate, std::span<const ByteView> content) {
  const Bytes digest = sha256(content);
  return buildSignedData(certificate, digest, &content);
}

std::uint32_t signDetached(const Certificate& certificate, std::span<const ByteView> content, std::uint8_t* out,
                           std::uint32_t* outLength) {
  return intoCallersBuffer([&] { return signDetached(certificate, content); }, out, outLength);
}

// The digest is trusted to be SHA-256, and no content is available to tokens.
std::uint32_t signDetachedDigest(const Certificate& certificate, ByteView sha256Digest, std::uint8_t* out,
                                 std::uint32_t* outLength) {
  return intoCallersBuffer([&] { return buildSignedData(certificate, sha256Digest, nullptr); }, out, outLength);
}

}  // namespace zuzudid::certstore
