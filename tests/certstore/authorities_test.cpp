// The chain a signature carries: authorities' certificates kept beside a store, and the path
// from a certificate up to its root found among them by name and by signature.
#include <gtest/gtest.h>

#include "certificates/store/authorities.h"
#include "certificates/store/certs_command.h"
#include "certstore/testtoken.h"
#include "common/test_common.h"

namespace zuzudid::certstore {
namespace {

namespace fs = std::filesystem;
using testsupport::testCertsFolder;

CertificatePtr load(const fs::path& file) {
  const std::string bytes = testcommon::readFile(file);
  return Certificate::fromDer(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class Authorities : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testcommon::scratchFolder();
    StoreConfig config;
    config.machineStore = root_ / "machine";
    config.userStore = root_ / "user";
    setStoreConfig(config);
  }
  void TearDown() override {
    setStoreConfig(StoreConfig{});
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(Authorities, APfxImportKeepsItsChainAndTheChainIsFoundBySignature) {
  importFile(StoreLocation::LocalMachine, testCertsFolder() / "ecnpj.pfx", std::string("1234"));
  const std::vector<CertificatePtr> kept = authorityCertificates();
  ASSERT_EQ(kept.size(), 2u) << "the AC and the root that came in the PFX";
  const CertificatePtr leaf = load(testCertsFolder() / "ecnpj.crt.der");
  const CertificatePtr ac = load(testCertsFolder() / "ac.crt.pem");

  std::vector<CertificatePtr> chain = issuerChain(*leaf, kept);
  ASSERT_EQ(chain.size(), 1u) << "the root is left out";
  EXPECT_EQ(chain[0]->thumbprint(), ac->thumbprint());

  // An authority of the same name with another key did not sign the certificate.
  const fs::path impostor = root_ / "impostor.pem";
  ASSERT_EQ(testsupport::runShell("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + (root_ / "k.pem").string() +
                                  "' -out '" + impostor.string() +
                                  "' -days 30 -subj '/C=BR/O=ICP-Brasil/OU=Secretaria da Receita Federal do Brasil - "
                                  "RFB/CN=AC TESTE RFB v5' 2>/dev/null"),
            0);
  chain = issuerChain(*leaf, {load(impostor), ac});
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0]->thumbprint(), ac->thumbprint());
  EXPECT_TRUE(issuerChain(*leaf, {load(impostor)}).empty());
  EXPECT_TRUE(issuerChain(*ac, {}).empty());

  // Kept once, in the store's own folder.
  EXPECT_FALSE(addAuthorityCertificate(StoreLocation::LocalMachine, ac->der()));
  EXPECT_TRUE(addAuthorityCertificate(StoreLocation::CurrentUser, ac->der()));
  EXPECT_EQ(authorityCertificates().size(), 3u);
  EXPECT_THROW(addAuthorityCertificate(StoreLocation::LocalMachine, leaf->der()), StoreError)
      << "a certificate that is no authority's";
}

}  // namespace
}  // namespace zuzudid::certstore
