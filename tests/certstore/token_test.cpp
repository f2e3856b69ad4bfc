// Keys on real PKCS#11 tokens (SoftHSM2 in a private folder, reached through the test module that
// can also make a token blocked or gone): listing, key facts, PINs and signatures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <thread>

#include "certificates/store/certstore.h"
#include "certstore/pkcs7_check.h"
#include "certstore/testtoken.h"
#include "common/test_common.h"
#include "support/log.h"

namespace zuzudid::certstore {
namespace {

namespace fs = std::filesystem;

// Reads a file from the test certificate folder as bytes.
Bytes fixture(const std::string& file) {
  std::string s = testcommon::readFile(testsupport::testCertsFolder() / file);
  return Bytes(s.begin(), s.end());
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Serial numbers in the order the store lists its certificates, so tests can check both content
// and order.
std::vector<std::string> serials(const CertificateStore& store) {
  std::vector<std::string> out;
  for (const CertificatePtr& c : store.certificates()) out.push_back(c->serialNumber());
  return out;
}

// Serials of the certificates that addStandardTokens puts on A3 TESTE and A3 SEMPRE PIN, as the
// tests expect the store to report them.
constexpr const char* kA3Serial = "41C2A0B1D3E4F509";
constexpr const char* kAlwaysSerial = "41C2A0B1D3E4F50A";

class TokenTest : public ::testing::Test {
 protected:
  // One SoftHSM2 folder with both standard tokens serves the whole suite; the heap-held statics
  // live from here until TearDownTestSuite.
  static void SetUpTestSuite() {
    root_ = new fs::path(testcommon::scratchFolder());
    tokens_ = new testsupport::SoftHsmTokens(*root_ / "softhsm");
    tokens_->addStandardTokens();
  }
  static void TearDownTestSuite() {
    setStoreConfig(StoreConfig{});  // lets the modules go before their folder does
    delete tokens_;
    fs::remove_all(*root_);
    delete root_;
  }
  void SetUp() override {
    // Tests switch the test module's flags for A3 TESTE, so each test starts with them all off;
    // the init-failure switch is reset by the test that sets it.
    tokens_->setGone("A3 TESTE", false);
    tokens_->setLocked("A3 TESTE", false);
    tokens_->setHashOnly("A3 TESTE", false);
    // Each test starts with a fresh store configuration that loads only the test module.
    useModules({testsupport::testModule()});
  }
  // Both stores live under the suite's scratch folder; a new configuration replaces the list of
  // PKCS#11 modules the user store reads.
  void useModules(std::vector<std::string> modules) {
    StoreConfig config;
    config.machineStore = *root_ / "LocalMachine";
    config.userStore = *root_ / "CurrentUser";
    config.pkcs11Modules = std::move(modules);
    setStoreConfig(config);
  }
  static CertificatePtr tokenCertificate(const std::string& serial) {
    CertificatePtr cert = CertificateStore::open(StoreLocation::CurrentUser).findBySerial(serial);
    // EXPECT rather than ASSERT because the helper returns a value; callers that go on ASSERT the
    // result themselves.
    EXPECT_TRUE(cert) << serial;
    return cert;
  }
  static Bytes sign(const Certificate& cert, const Bytes& content) {
    ByteView pieces[] = {content};
    return signDetached(cert, pieces);
  }
  // Uses the buffer overload of signDetached, which returns a status code, so failures can be
  // compared with winerr values.
  static std::uint32_t signCode(const Certificate& cert) {
    Bytes content = text("x");
    ByteView pieces[] = {content};
    std::uint8_t buffer[4096];
    std::uint32_t length = sizeof buffer;
    return signDetached(cert, pieces, buffer, &length);
  }

  static fs::path* root_;
  static testsupport::SoftHsmTokens* tokens_;
};
fs::path* TokenTest::root_ = nullptr;
testsupport::SoftHsmTokens* TokenTest::tokens_ = nullptr;

TEST_F(TokenTest, TokenCertificatesFollowTheUserStoresSoftwareEntries) {
  Bytes key = fixture("ecnpj.key.pem");
  addToStore(StoreLocation::CurrentUser, fixture("ecnpj.crt.der"), ByteView(key));
  CertificateStore user = CertificateStore::open(StoreLocation::CurrentUser);
  // One software entry plus the two tokens; the software entry comes first and the token order is
  // not fixed, hence the set below.
  ASSERT_EQ(user.size(), 3u);
  EXPECT_EQ(user.certificates()[0]->keyKind(), KeyKind::Software);
  std::set<std::string> tokenSerials;
  for (std::size_t i = 1; i < user.size(); ++i) {
    EXPECT_EQ(user.certificates()[i]->keyKind(), KeyKind::Token);
    EXPECT_EQ(user.certificates()[i]->location(), StoreLocation::CurrentUser);
    tokenSerials.insert(user.certificates()[i]->serialNumber());
  }
  EXPECT_EQ(tokenSerials, (std::set<std::string>{kA3Serial, kAlwaysSerial}));
  EXPECT_EQ(CertificateStore::open(StoreLocation::LocalMachine).size(), 0u) << "tokens belong to the user store";
  // Removes the software entry added above so later tests see only the tokens.
  removeFromStore(StoreLocation::CurrentUser, "41C2A0B1D3E4F501");
  EXPECT_EQ(removeFromStore(StoreLocation::CurrentUser, kA3Serial), 0u) << "token certificates are not removed";
}

TEST_F(TokenTest, TokenKeysReportHardwareTheirContainerAndProvider) {
  KeyInfo info = tokenCertificate(kA3Serial)->keyInfo();
  EXPECT_TRUE(info.hardware);
  // The container name joins the token label and the object's CKA_ID in hex.
  EXPECT_EQ(info.containerName, "A3 TESTE:01");
  EXPECT_EQ(info.providerName, "ZuzuDID test token module");
  EXPECT_EQ(info.providerType, 1);
  EXPECT_EQ(tokenCertificate(kAlwaysSerial)->keyInfo().containerName, "A3 SEMPRE PIN:02");
}

TEST_F(TokenTest, PinAnswersRightWrongBlockedGoneAndEmpty) {
  CertificatePtr cert = tokenCertificate(kA3Serial);
  ASSERT_TRUE(cert);
  EXPECT_EQ(loginToken(*cert, "1234"), winerr::kSuccess);
  EXPECT_EQ(loginToken(*cert, "0000"), winerr::kScardWrongChv);
  EXPECT_EQ(lastError(), winerr::kScardWrongChv);
  EXPECT_EQ(loginToken(*cert, "1"), winerr::kScardWrongChv);
  EXPECT_EQ(loginToken(*cert, ""), winerr::kInvalidParameter) << "an empty PIN reaches the token as no data";
  tokens_->setLocked("A3 TESTE", true);
  EXPECT_EQ(loginToken(*cert, "1234"), winerr::kScardChvBlocked);
  // The locked switch is cleared before gone is set, so the last check sees only the gone state.
  tokens_->setLocked("A3 TESTE", false);
  tokens_->setGone("A3 TESTE", true);
  EXPECT_EQ(loginToken(*cert, "1234"), winerr::kNteFail);
  EXPECT_EQ(systemErrorText(lastError()), "Erro interno");
}

TEST_F(TokenTest, SignatureWithTheTokenKeyVerifiesAfterTheRightPin) {
  CertificatePtr cert = tokenCertificate(kA3Serial);
  ASSERT_TRUE(cert);
  // Runs before any loginToken call in this test, so the token has no PIN yet.
  EXPECT_EQ(signCode(*cert), winerr::kScardCardNotAuthenticated) << "no PIN was ever given";
  ASSERT_EQ(loginToken(*cert, "1234"), winerr::kSuccess);
  Bytes content = text("%PDF-1.7 conteúdo do token");
  testing::expectValidDetachedSignature(sign(*cert, content), content, *cert, "token");

  // A wrong PIN later (another client's check) does not take the accepted one away.
  EXPECT_EQ(loginToken(*cert, "9999"), winerr::kScardWrongChv);
  testing::expectShape(sign(*cert, content), *cert);

  // The key sits on the token: the hash signature is made there too.
  Bytes digest(32, 0x5A);
  // A 32-byte SHA-256 digest gives a 256-byte signature, the modulus length of a 2048-bit RSA key.
  EXPECT_EQ(signHash(*cert, DigestAlgorithm::SHA256, digest).size(), 256u);
}

TEST_F(TokenTest, ATokenWithoutRawRsaSignsWithItsHashingMechanism) {
  // With hash-only set, the test module offers no raw CKM_RSA_PKCS, so detached signing has to
  // hash on the token.
  tokens_->setHashOnly("A3 TESTE", true);
  CertificatePtr cert = tokenCertificate(kA3Serial);
  ASSERT_TRUE(cert);
  ASSERT_EQ(loginToken(*cert, "1234"), winerr::kSuccess);
  Bytes a = text("primeira parte "), b = text("segunda parte");
  ByteView pieces[] = {a, b};
  // The two pieces are signed as one stream, so the signature is checked against their
  // concatenation.
  Bytes whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  testing::expectValidDetachedSignature(signDetached(*cert, pieces), whole, *cert, "hashonly");
  // A bare hash cannot go through a hashing mechanism.
  try {
    signHash(*cert, DigestAlgorithm::SHA256, Bytes(32, 1));
    ADD_FAILURE() << "signed a hash without CKM_RSA_PKCS";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), winerr::kNteBadAlgId);
  }
}

TEST_F(TokenTest, AlwaysAuthenticateKeyLogsInForEverySignature) {
  // The fixture's key really carries the attribute (SoftHSM2 then refuses C_Sign without the
  // context-specific login).
  std::string objects;
  // Lists the token's objects with pkcs11-tool straight through SoftHSM2's module, independent of
  // the store code.
  testsupport::runShell(
      "pkcs11-tool --module " + testsupport::softhsmModule() + " --token-label 'A3 SEMPRE PIN' --login --pin 4321 -O",
      &objects);
  EXPECT_NE(objects.find("always authenticate"), std::string::npos) << objects;

  CertificatePtr cert = tokenCertificate(kAlwaysSerial);
  ASSERT_TRUE(cert);
  ASSERT_EQ(loginToken(*cert, "4321"), winerr::kSuccess);
  // Two signatures after one loginToken: each needs the context-specific login, so the second
  // succeeds only if the store repeats it.
  for (int i = 0; i < 2; ++i) {
    Bytes content = text("assinatura " + std::to_string(i));
    testing::expectValidDetachedSignature(sign(*cert, content), content, *cert, "always" + std::to_string(i));
  }
}

TEST_F(TokenTest, ATokenThatIsGoneStaysInTheStoreButCannotSignOrLogIn) {
  CertificatePtr cert = tokenCertificate(kA3Serial);
  ASSERT_TRUE(cert);
  ASSERT_EQ(loginToken(*cert, "1234"), winerr::kSuccess);
  tokens_->setGone("A3 TESTE", true);
  // After a successful login, the gone switch makes signing, a new login and keyInfo all fail with
  // kNteFail.
  EXPECT_EQ(signCode(*cert), winerr::kNteFail);
  EXPECT_EQ(loginToken(*cert, "1234"), winerr::kNteFail);
  try {
    cert->keyInfo();
    ADD_FAILURE() << "a token that is gone gave its key";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), winerr::kNteFail);
  }
  // What the certificate recorded of its key stays, as the card's certificate stays in the
  // user's store on Windows; so does its place in the store.
  KeyInfo recorded = cert->recordedKeyInfo();
  EXPECT_TRUE(recorded.hardware);
  EXPECT_EQ(recorded.containerName, "A3 TESTE:01");
  EXPECT_EQ(recorded.providerName, "ZuzuDID test token module");
  CertificateStore user = CertificateStore::open(StoreLocation::CurrentUser);
  EXPECT_EQ(user.findBySerial(kA3Serial), cert);
  ASSERT_TRUE(user.findBySerial(kAlwaysSerial));
  EXPECT_EQ(user.certificates().size(), 2u);

  // Plugged in again: the remembered PIN logs in once more.
  tokens_->setGone("A3 TESTE", false);
  // With the token back, signing works again without a new loginToken call.
  Bytes content = text("de volta");
  testing::expectShape(sign(*cert, content), *cert);

  // A new configuration starts with what is present only.
  tokens_->setGone("A3 TESTE", true);
  // A new configuration enumerates the tokens again, and a gone token is no longer listed.
  useModules({testsupport::testModule()});
  EXPECT_FALSE(CertificateStore::open(StoreLocation::CurrentUser).findBySerial(kA3Serial));
}

TEST_F(TokenTest, ATokenNeverSeenIsNotInTheStore) {
  // Gone before the store is opened, so its certificate is never listed, while the other token's
  // still is.
  tokens_->setGone("A3 TESTE", true);
  CertificateStore user = CertificateStore::open(StoreLocation::CurrentUser);
  EXPECT_FALSE(user.findBySerial(kA3Serial));
  EXPECT_TRUE(user.findBySerial(kAlwaysSerial));
}

TEST_F(TokenTest, ATokenWhoseFolderIsDeletedStaysKnownToSoftHsmDirectly) {
  // SoftHSM2 itself, no wrapper: the token goes away the way SoftHSM2 sees a token go. The
  // token lives in a folder of its own so that the suite's tokens stay as they are.
  struct BackToTheSuitesTokens {
    // Runs on every exit from the test, failed ASSERTs included: it drops the modules, then points
    // the environment back at the suite's folder, which the own instance below redirected.
    ~BackToTheSuitesTokens() {
      setStoreConfig(StoreConfig{});  // SoftHSM2 lets go of the deleted folder
      tokens_->use();
    }
  } back;
  // Constructing this instance calls use(), so SOFTHSM2_CONF now names its folder, not the
  // suite's.
  testsupport::SoftHsmTokens own(*root_ / "own-softhsm");
  own.initToken("A3 TESTE", "1234");
  own.importKey("A3 TESTE", "1234", "token-a3", "01");
  // SoftHSM2's own module has no gone switch; deleting the token's folder is the only way to make
  // its token vanish.
  useModules({testsupport::softhsmModule()});
  CertificatePtr cert = tokenCertificate(kA3Serial);
  ASSERT_TRUE(cert);
  ASSERT_EQ(loginToken(*cert, "1234"), winerr::kSuccess);
  own.removeToken("A3 TESTE");
  // The store keeps the same certificate object after its token folder is deleted, while login and
  // signing fail.
  EXPECT_EQ(CertificateStore::open(StoreLocation::CurrentUser).findBySerial(kA3Serial), cert);
  EXPECT_EQ(loginToken(*cert, "1234"), winerr::kNteFail);
  EXPECT_EQ(signCode(*cert), winerr::kNteFail);
  EXPECT_TRUE(cert->recordedKeyInfo().hardware);
}

TEST_F(TokenTest, AModuleThatFailsTakesOnlyItsOwnTokensAwayAndIsReportedOnce) {
  struct Case {
    const char* what;
    std::string module;
    bool initFails;
    std::string failure;  // in the report, after the path
    std::string reason;
  } cases[] = {
      {"no such file", (*root_ / "no-such-module.so").string(), false,
       "não carregou: ", "cannot open shared object file"},
      {"C_Initialize fails", testsupport::testModule(), true, "não iniciou: ", "(0x30)"},
  };
  Bytes key = fixture("ecnpj.key.pem");
  // One software entry in each store; the user store's entry has no key.
  addToStore(StoreLocation::LocalMachine, fixture("ecnpj.crt.der"), ByteView(key));
  addToStore(StoreLocation::CurrentUser, fixture("ecpf.crt.der"), std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the test module reads the init-failure switch; the missing-file case leaves it off.
    tokens_->setInitFails(c.initFails);
    // Captures log entries for this case only, so each case counts its own warnings.
    support::ScopedLogCapture log;
    useModules({c.module, testsupport::softhsmModule()});

    // The machine store never loads a module.
    EXPECT_EQ(serials(CertificateStore::open(StoreLocation::LocalMachine)),
              std::vector<std::string>{"41C2A0B1D3E4F501"});
    EXPECT_TRUE(log.entries().empty());

    // The user store has its software entry and the tokens of the module that works.
    for (int i = 0; i < 2; ++i) {
      // Opened twice, yet the log must hold a single warning for the failing module.
      std::vector<std::string> user = serials(CertificateStore::open(StoreLocation::CurrentUser));
      ASSERT_EQ(user.size(), 3u);
      EXPECT_EQ(user[0], "41C2A0B1D3E4F503");
      EXPECT_EQ(std::set<std::string>(user.begin() + 1, user.end()), (std::set<std::string>{kA3Serial, kAlwaysSerial}));
    }
    // PFX data and software keys do not care either.
    CertificateStore pfx = CertificateStore::importPfx(fixture("ecnpj.pfx"), "1234");
    Bytes content = text("software");
    testing::expectShape(sign(*pfx.certificates().front(), content), *pfx.certificates().front());

    std::vector<support::ScopedLogCapture::Entry> entries = log.entries();
    ASSERT_EQ(entries.size(), 1u) << "one report per module";
    EXPECT_EQ(entries[0].priority, support::LogPriority::Warning);
    EXPECT_NE(entries[0].text.find(c.module + " " + c.failure), std::string::npos) << entries[0].text;
    EXPECT_NE(entries[0].text.find(c.reason), std::string::npos) << entries[0].text;
  }
  // Clears the switch and removes both software entries so later tests see the standard state.
  tokens_->setInitFails(false);
  removeFromStore(StoreLocation::LocalMachine, "41C2A0B1D3E4F501");
  removeFromStore(StoreLocation::CurrentUser, "41C2A0B1D3E4F503");
}

TEST_F(TokenTest, OverlappingSignaturesOnOneTokenAndInSoftwareAllHold) {
  CertificatePtr token = tokenCertificate(kA3Serial);
  ASSERT_TRUE(token);
  ASSERT_EQ(loginToken(*token, "1234"), winerr::kSuccess);
  CertificateStore pfx = CertificateStore::importPfx(fixture("ecnpj.pfx"), "1234");
  CertificatePtr software = pfx.certificates().front();
  // One result list per thread; even threads sign with the token, odd ones with the software key.
  std::vector<std::vector<Bytes>> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const Certificate& cert = t % 2 ? *software : *token;
      for (int i = 0; i < 3; ++i) {
        Bytes content = text("thread " + std::to_string(t) + " signature " + std::to_string(i));
        try {
          results[t].push_back(sign(cert, content));
        } catch (const StoreError& e) {
          // An empty result keeps three entries per thread and makes the verification of a failed
          // last signature fail.
          results[t].push_back(Bytes());  // fails the verification below
        }
      }
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(results[t].size(), 3u);
    Bytes content = text("thread " + std::to_string(t) + " signature 2");
    // Only each thread's last signature is verified.
    EXPECT_TRUE(testing::opensslVerifies(results[t][2], content, "thread" + std::to_string(t), false));
  }
}

TEST_F(TokenTest, SoftHsmModuleDirectlyAndThroughP11KitsRegisteredModules) {
  // Without the test module, the provider name comes from SoftHSM2's module itself.
  useModules({testsupport::softhsmModule()});
  CertificatePtr cert = tokenCertificate(kA3Serial);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->keyInfo().providerName, "Implementation of PKCS11");
  ASSERT_EQ(loginToken(*cert, "1234"), winerr::kSuccess);
  Bytes content = text("direto");
  testing::expectValidDetachedSignature(sign(*cert, content), content, *cert, "direct");

  // The proxy's path stands for the modules p11-kit has registered; SoftHSM2 is one of them.
  useModules({"/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so"});
  // The certificate is found again through p11-kit's proxy, with the same provider name.
  CertificatePtr proxied = tokenCertificate(kA3Serial);
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->keyInfo().providerName, "Implementation of PKCS11");
}

}  // namespace
}  // namespace zuzudid::certstore
