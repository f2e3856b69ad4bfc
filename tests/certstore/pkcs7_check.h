#pragma once
// Checks of a detached PKCS#7 SignedData made by the store layer: its shape read with OpenSSL,
// and a verification with the openssl command over the content.
#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <fstream>

#include "certificates/store/certstore.h"
#include "certstore/testtoken.h"
#include "support/openssl_ptr.h"

namespace zuzudid::certstore::testing {

inline void writeBytes(const std::filesystem::path& file, const Bytes& bytes) {
  zuzudid::testcommon::writeFile(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One certificate (the signer's), one signer, SHA-256 with rsaEncryption, no attributes, no content.
inline void expectShape(const Bytes& der, const Certificate& signer) {
  const unsigned char* p = der.data();
  const support::OpenSslPtr<PKCS7> owner(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  PKCS7* p7 = owner.get();
  ASSERT_NE(p7, nullptr);
  ASSERT_TRUE(PKCS7_type_is_signed(p7));
  EXPECT_TRUE(PKCS7_get_detached(p7));
  STACK_OF(X509)* certs = p7->d.sign->cert;
  ASSERT_EQ(sk_X509_num(certs), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(certs, 0), signer.x509()), 0);
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(infos), 1);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  EXPECT_LE(sk_X509_ATTRIBUTE_num(PKCS7_get_signed_attributes(si)), 0);
  EXPECT_LE(sk_X509_ATTRIBUTE_num(PKCS7_get_attributes(si)), 0);
  EXPECT_EQ(OBJ_obj2nid(si->digest_alg->algorithm), NID_sha256);
  EXPECT_EQ(OBJ_obj2nid(si->digest_enc_alg->algorithm), NID_rsaEncryption);
  EXPECT_EQ(p7->d.sign->crl, nullptr);
}

// openssl cms -verify over the content: true when the signature holds.
inline bool opensslVerifies(const Bytes& signature, const Bytes& content, const std::string& tag, bool withChain) {
  std::filesystem::path folder = std::filesystem::path(ZUZUDID_TEST_WORK) / "certstore";
  std::filesystem::create_directories(folder);
  std::string base = (folder / (tag + "." + std::to_string(::getpid()))).string();
  writeBytes(base + ".p7s", signature);
  writeBytes(base + ".data", content);
  std::string certs = testsupport::testCertsFolder().string();
  std::string trust = withChain ? " -CAfile '" + certs + "/chain.pem' -purpose any" : " -noverify";
  std::string output;
  int status = testsupport::runShell("openssl cms -verify -binary -inform DER -in '" + base + ".p7s' -content '" +
                                         base + ".data'" + trust + " -out /dev/null",
                                     &output);
  std::filesystem::remove(base + ".p7s");
  std::filesystem::remove(base + ".data");
  return status == 0 && output.find("Verification successful") != std::string::npos;
}

// The whole check: shape, verification, and a changed content that does not verify.
inline void expectValidDetachedSignature(const Bytes& signature, const Bytes& content, const Certificate& signer,
                                         const std::string& tag) {
  expectShape(signature, signer);
  EXPECT_TRUE(opensslVerifies(signature, content, tag, false));
  EXPECT_TRUE(opensslVerifies(signature, content, tag, true));
  Bytes changed = content;
  changed.push_back('!');
  EXPECT_FALSE(opensslVerifies(signature, changed, tag + "-changed", false));
}

}  // namespace zuzudid::certstore::testing
