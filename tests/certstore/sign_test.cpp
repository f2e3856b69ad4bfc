// Signatures with software keys: the detached PKCS#7 that stands for CryptSignMessage, its
// "more data" answer, and plain PKCS#1 signatures over a hash.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "certificates/store/certstore.h"
#include "certstore/pkcs7_check.h"
#include "certstore/testtoken.h"
#include "common/test_common.h"
#include "support/openssl_ptr.h"

namespace zuzudid::certstore {
namespace {

namespace fs = std::filesystem;

// Reads a fixture from the test certificates folder and copies it byte for byte, so binary PFX and
// DER files keep their content.
Bytes fixture(const std::string& file) {
  std::string s = testcommon::readFile(testsupport::testCertsFolder() / file);
  return Bytes(s.begin(), s.end());
}

// Copies the string's bytes without a terminator; UTF-8 text such as "conteúdo assinado" keeps its
// multi-byte sequences.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Each test points both store locations at subfolders of a fresh scratch folder, so entries added
// by one test are not seen by another.
class SignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testcommon::scratchFolder();
    StoreConfig config;
    config.machineStore = root_ / "LocalMachine";
    config.userStore = root_ / "CurrentUser";
    // The config must be set before any store is opened, imported or added to in the test body,
    // since the tests rely on the store layer using these folders.
    setStoreConfig(config);
  }
  // Removes the whole scratch tree, including any key files written by addToStore.
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(SignTest, PfxKeyMakesADetachedSignatureThatOpensslVerifies) {
  CertificateStore pfx = CertificateStore::importPfx(fixture("ecnpj-legacy.pfx"), "1234");
  const Certificate& cert = *pfx.certificates().front();
  Bytes a = text("%PDF-1.7 first range "), b = text("second range %%EOF");
  // The empty middle view must add nothing: the signature has to verify over a and b joined with
  // no gap between them.
  ByteView pieces[] = {a, ByteView(), b};
  Bytes signature = signDetached(cert, pieces);
  Bytes whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  testing::expectValidDetachedSignature(signature, whole, cert, "pfx");

  // The pieces are only a way to hand over the content: one piece gives a valid signature too.
  ByteView one[] = {whole};
  testing::expectValidDetachedSignature(signDetached(cert, one), whole, cert, "pfx-one");
}

TEST_F(SignTest, StoreEntryKeyIsReadFromItsFile) {
  Bytes key = fixture("acentos.key.pem");
  addToStore(StoreLocation::LocalMachine, fixture("acentos.crt.der"), ByteView(key));
  CertificateStore store = CertificateStore::open(StoreLocation::LocalMachine);
  // findBySubject matches a case-insensitive substring of the simple name, so a fragment of the
  // holder's name finds the entry just added.
  CertificatePtr cert = store.findBySubject("CONCEIÇÃO");
  ASSERT_TRUE(cert);
  Bytes content = text("conteúdo assinado");
  ByteView pieces[] = {content};
  testing::expectValidDetachedSignature(signDetached(*cert, pieces), content, *cert, "entry");
}

TEST_F(SignTest, ABufferTooSmallAnswersMoreData) {
  CertificateStore pfx = CertificateStore::importPfx(fixture("ecnpj.pfx"), "1234");
  const Certificate& cert = *pfx.certificates().front();
  Bytes content = text("abc");
  ByteView pieces[] = {content};

  // A null output buffer is the size query: the call succeeds and only writes the needed length.
  std::uint32_t needed = 0;
  ASSERT_EQ(signDetached(cert, pieces, nullptr, &needed), winerr::kSuccess);
  // The size must be large enough to hold the signer certificate that expectShape requires in the
  // structure, so a small value means the size answer is wrong.
  ASSERT_GT(needed, 1000u);

  // One byte short of the needed size, filled with 0xEE so the test can tell whether the failing
  // call wrote anything.
  Bytes buffer(needed - 1, 0xEE);
  std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
  // A buffer that is too small fails with kMoreData and replaces length with the needed size
  // instead of the given one.
  EXPECT_EQ(signDetached(cert, pieces, buffer.data(), &length), winerr::kMoreData);
  EXPECT_EQ(length, needed);
  EXPECT_EQ(lastError(), winerr::kMoreData);
  EXPECT_EQ(buffer.front(), 0xEE) << "nothing is written on failure";
  EXPECT_EQ(systemErrorText(winerr::kMoreData), "Há mais dados disponíveis");

  // A buffer larger than needed succeeds and length shrinks to the real size, so the trailing
  // zeros are cut off before the signature is checked.
  buffer.assign(4096, 0);
  length = 4096;
  ASSERT_EQ(signDetached(cert, pieces, buffer.data(), &length), winerr::kSuccess);
  EXPECT_EQ(length, needed);
  buffer.resize(length);
  testing::expectValidDetachedSignature(buffer, content, cert, "buffer");
}

// A certificate built from DER alone has no key, so both signing and login fail with kNteBadKeyset
// and leave that code as the last error.
TEST_F(SignTest, ACertificateWithoutKeyCannotSign) {
  CertificatePtr cert = Certificate::fromDer(fixture("ecnpj.crt.der"));
  Bytes content = text("x");
  ByteView pieces[] = {content};
  std::uint8_t buffer[4096];
  std::uint32_t length = sizeof buffer;
  EXPECT_EQ(signDetached(*cert, pieces, buffer, &length), winerr::kNteBadKeyset);
  EXPECT_EQ(lastError(), winerr::kNteBadKeyset);
  EXPECT_EQ(loginToken(*cert, "1234"), winerr::kNteBadKeyset);
}

TEST_F(SignTest, HashSignaturesArePkcs1OverTheDigestInfo) {
  CertificateStore pfx = CertificateStore::importPfx(fixture("ecpf.pfx"), "1234");
  const Certificate& cert = *pfx.certificates().front();
  // X509_get0_pubkey returns the key held inside the certificate, so it is not freed here; only
  // the context held by owner is freed.
  EVP_PKEY* publicKey = X509_get0_pubkey(cert.x509());
  struct Case {
    DigestAlgorithm algorithm;
    const char* name;
  } cases[] = {{DigestAlgorithm::SHA1, "SHA1"},
               {DigestAlgorithm::SHA256, "SHA256"},
               {DigestAlgorithm::SHA512, "SHA512"},
               {DigestAlgorithm::MD5, "MD5"}};
  Bytes message = text("mensagem");
  // For each algorithm the digest is computed with OpenSSL, signed with signHash, and verified
  // with the public key using PKCS#1 v1.5 padding and the same digest, which only passes when
  // signHash wrapped the digest in that algorithm's DigestInfo.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    ASSERT_TRUE(
        EVP_Digest(message.data(), message.size(), digest, &digestLength, EVP_get_digestbyname(c.name), nullptr));
    Bytes signature = signHash(cert, c.algorithm, ByteView(digest, digestLength));
    // 256 bytes is the RSA signature length for a 2048-bit modulus, so the fixture key must be of
    // that size.
    EXPECT_EQ(signature.size(), 256u);
    const support::OpenSslPtr<EVP_PKEY_CTX> owner(EVP_PKEY_CTX_new(publicKey, nullptr));
    EVP_PKEY_CTX* ctx = owner.get();
    ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    // Setting the signature digest makes EVP_PKEY_verify expect the DigestInfo encoding for that
    // algorithm instead of the bare digest bytes.
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(c.name));
    EXPECT_EQ(EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest, digestLength), 1);
  }
  // A software key has no PIN: giving one does nothing and succeeds.
  EXPECT_EQ(loginToken(cert, "qualquer"), winerr::kSuccess);
}

}  // namespace
}  // namespace zuzudid::certstore
