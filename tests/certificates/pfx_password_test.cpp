// PFX passwords with letters outside ASCII, made by openssl pkcs12 -export in the modern (AES,
// PBKDF2) and the legacy (RC2/3DES) form, opened the three ways the server opens PFX files: the
// store layer (UTF-8 password), the certificate manager (the clients' password as the codec gives
// it) and the PDF library's own PFX signing (the password in the clients' code page).
#include "certificates/core/certificate_manager.h"
#include "certificates/core/certificate_readers.h"
#include "certificates/store/certstore.h"
#include "common/test_common.h"
#include "fixtures.h"
#include "litepdf/cms_signer.h"
#include "litepdf/errors.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <functional>

namespace zuzudid::certificates {
namespace {

namespace fs = std::filesystem;
using testing::readBytes;
using testing::runCommand;
using testing::testPki;
using testing::writeFile;

constexpr const char* kEcnpjSerial = "41C2A0B1D3E4F501";

using testcommon::thrownMessage;

// The files: each made from ecnpj's key and certificate with one password, given to openssl as
// the bytes of a password file.
struct PfxFile {
  const char* name;
  const char* options;        // for openssl pkcs12 -export
  std::string passwordBytes;  // what openssl was given
  std::string password;       // the password as the client means it (UTF-8)
};

const std::string kSenha = "senha\xC3\xA7\xC3\xA3o";    // "senhação"
const std::string kSenha1252 = "senha\xE7\xE3o";        // the same in Windows-1252
const std::string kEuro = "senha\xE2\x82\xAC\xC5\x93";  // "senha€œ": in Windows-1252, not in Latin-1

const std::vector<PfxFile>& pfxFiles() {
  static const std::vector<PfxFile> files = {
      {"aes", "", kSenha, kSenha},
      {"legacy", "-legacy", kSenha, kSenha},
      // A tool that passed the code-page bytes on unconverted: only PBKDF2 sees the difference.
      {"aes-code-page-bytes", "", kSenha1252, kSenha},
      {"legacy-code-page-bytes", "-legacy", kSenha1252, kSenha},
      // Letters whose code-page byte is no Latin-1 letter: even the legacy key derivation differs.
      {"aes-euro", "", kEuro, kEuro},
      {"legacy-euro", "-legacy", kEuro, kEuro},
  };
  return files;
}

class PfxPasswordTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(testcommon::scratchFolder());
    for (const PfxFile& f : pfxFiles()) make(f.name, f.options, f.passwordBytes);
    makeWithMacPassword("mac-only", "senha da chave", "outra");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*folder_);
    delete folder_;
  }
  void SetUp() override {
    certstore::StoreConfig config;
    config.machineStore = *folder_ / "machine";
    config.userStore = *folder_ / "user";
    certstore::setStoreConfig(config);
  }

  static void make(const std::string& name, const std::string& options, const std::string& passwordBytes) {
    const fs::path passwordFile = *folder_ / (name + ".password");
    writeFile(passwordFile, passwordBytes + "\n");
    runCommand("openssl pkcs12 -export " + options + " -inkey '" + (testPki() / "ecnpj.key.pem").string() + "' -in '" +
               (testPki() / "ecnpj.crt.pem").string() + "' -passout 'file:" + passwordFile.string() + "' -out '" +
               file(name).string() + "'");
  }
  // A file whose contents are encrypted under one password and whose integrity check takes
  // another: the check passes, the contents do not open.
  static void makeWithMacPassword(const std::string& name, const char* password, const char* macPassword) {
    auto readPem = [](const fs::path& pem) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pem.c_str(), "r"), BIO_free);
      if (!bio) throw std::runtime_error("cannot read " + pem.string());
      return bio;
    };
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(readPem(testPki() / "ecnpj.key.pem").get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(readPem(testPki() / "ecnpj.crt.pem").get(), nullptr, nullptr, nullptr), X509_free);
    ASSERT_TRUE(key && cert);
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
        PKCS12_create(password, "ecnpj", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0), PKCS12_free);
    ASSERT_TRUE(p12);
    ASSERT_EQ(PKCS12_set_mac(p12.get(), macPassword, -1, nullptr, 0, 2048, EVP_sha256()), 1);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(file(name).c_str(), "wb"), BIO_free);
    ASSERT_EQ(i2d_PKCS12_bio(out.get(), p12.get()), 1);
  }
  static fs::path file(const std::string& name) { return *folder_ / (name + ".pfx"); }

  // The PDF library's own PFX signer; "" when it opened the file, else the library's message.
  static std::string openInPdfLibrary(const std::string& name, const std::string& passwordCodePage) {
    certstore::Bytes data = readBytes(file(name));
    try {
      auto signer = litepdf::CmsSigner::fromPkcs12(data.data(), data.size(), passwordCodePage.c_str());
      return signer->sign(std::vector<unsigned char>(32, 7), false).empty() ? "no signature" : "";
    } catch (const litepdf::LibraryError& e) {
      return e.what();
    }
  }

  static fs::path* folder_;
};
fs::path* PfxPasswordTest::folder_ = nullptr;

TEST_F(PfxPasswordTest, AccentedPasswordsOpenEveryFileEveryWay) {
  for (const PfxFile& f : pfxFiles()) {
    SCOPED_TRACE(f.name);
    certstore::Bytes data = readBytes(file(f.name));

    EXPECT_TRUE(certstore::verifyPfxPassword(data, f.password));
    certstore::CertificateStore store = certstore::CertificateStore::importPfx(data, f.password);
    ASSERT_FALSE(store.certificates().empty());
    EXPECT_EQ(store.certificates().front()->serialNumber(), kEcnpjSerial);
    EXPECT_EQ(store.certificates().front()->keyKind(), certstore::KeyKind::Software);

    TGestaoCertificados manager;
    manager.setPastaExecutavel(*folder_);
    manager.setDiretorioPFX(file(f.name).string());
    manager.setSenha(f.password);
    EXPECT_NO_THROW(manager.CarregarCertificado());
    EXPECT_EQ(manager.Certificado().NumeroSerie(), kEcnpjSerial);

    EXPECT_EQ(openInPdfLibrary(f.name, text::utf8ToAnsi(f.password)), "");
  }
}

TEST_F(PfxPasswordTest, WrongPasswordsAreStillWrong) {
  const std::string wrong[] = {"senhacao", "senha\xC3\xA7\xC3\xA3", "SENH\xC3\x83\xC3\x87\xC3\x83O", ""};
  for (const char* name : {"aes", "legacy", "aes-code-page-bytes"}) {
    certstore::Bytes data = readBytes(file(name));
    for (const std::string& password : wrong) {
      SCOPED_TRACE(std::string(name) + " / " + password);
      EXPECT_FALSE(certstore::verifyPfxPassword(data, password));
      try {
        certstore::CertificateStore::importPfx(data, password);
        ADD_FAILURE() << "opened with a wrong password";
      } catch (const certstore::StoreError& e) {
        EXPECT_EQ(e.code(), certstore::winerr::kInvalidPassword);
      }
      TGestaoCertificados manager;
      manager.setPastaExecutavel(*folder_);
      manager.setDiretorioPFX(file(name).string());
      manager.setSenha(password);
      EXPECT_THROW(manager.CarregarCertificado(), ExceptionSenhaIncorreta);
      EXPECT_EQ(openInPdfLibrary(name, text::utf8ToAnsi(password)), "The PFX password is not correct");
    }
  }
}

// Contents that do not open with the password the integrity check accepts: the failure carries
// OpenSSL's own reason after the fixed text.
TEST_F(PfxPasswordTest, FailuresKeepOpenSslsReason) {
  certstore::Bytes data = readBytes(file("mac-only"));
  std::string message = openInPdfLibrary("mac-only", "outra");
  EXPECT_EQ(message.rfind("The PFX file cannot be read: error:", 0), 0u) << message;
  EXPECT_EQ(message.find("unknown OpenSSL error"), std::string::npos) << message;
  EXPECT_TRUE(certstore::verifyPfxPassword(data, "outra"));
  try {
    certstore::CertificateStore::importPfx(data, "outra");
    ADD_FAILURE() << "opened contents under another password";
  } catch (const certstore::StoreError& e) {
    EXPECT_EQ(e.code(), certstore::winerr::kInvalidData);
    EXPECT_EQ(e.detail().rfind("PKCS#12 data cannot be read: error:", 0), 0u) << e.detail();
  }
  TGestaoCertificados manager;
  manager.setPastaExecutavel(*folder_);
  manager.setDiretorioPFX(file("mac-only").string());
  manager.setSenha("outra");
  EXPECT_EQ(thrownMessage([&] { manager.CarregarCertificado(); }),
            "PFXDataToCertContextWinApi: Falha em \"PFXImportCertStore\" Erro: 13\rOs dados são inválidos");
  EXPECT_EQ(openInPdfLibrary("mac-only", "senha da chave"), "The PFX password is not correct");
}

}  // namespace
}  // namespace zuzudid::certificates
