#pragma once
// Test support for certificates: the project's test PKI (tests/data/certs, made by
// tools/certs/make-icp-certs.sh) and real PKCS#11 tokens in a private SoftHSM2 folder.
//
//   SoftHsmTokens tokens(folder);          // SOFTHSM2_CONF -> folder/softhsm2.conf
//   tokens.addStandardTokens();            // "A3 TESTE" (PIN 1234) with token-a3,
//                                          // "A3 SEMPRE PIN" (PIN 4321) with token-sempre-pin,
//                                          // its key marked CKA_ALWAYS_AUTHENTICATE
//   tokens.setGone("A3 TESTE", true);      // through the test module only
//   tokens.removeToken("A3 TESTE");        // deletes its folder: gone for SoftHSM2 itself
//   setStoreConfig({machine, user, {tokens.testModule()}, ...});
//
// The test module (libzuzudid_testp11.so beside the test executables) wraps SoftHSM2 and can
// make a token blocked (CKR_PIN_LOCKED) or gone; SoftHSM2's own module never does either.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/test_common.h"

namespace zuzudid::testsupport {

// tests/data/certs: NAME.crt.der, NAME.crt.pem, NAME.key.pem, NAME.pfx, NAME-legacy.pfx (password
// "1234"), root.crt.pem, ac.crt.pem, chain.pem, sem-chave.pfx, manifest.tsv.
std::filesystem::path testCertsFolder();

// One line of manifest.tsv.
struct TestCertificate {
  std::string name, kind, subject, cnpj, cpf, email, serial, notAfter, otherNameType;
};
std::vector<TestCertificate> testCertificates();
TestCertificate testCertificate(const std::string& name);

// SoftHSM2's module, and the test module that wraps it.
std::string softhsmModule();
std::string testModule();

class SoftHsmTokens {
 public:
  // Makes folder/softhsm2.conf and folder/tokens/ and points SOFTHSM2_CONF at it for this
  // process (and the processes it starts); also ZUZUDID_TESTP11_CONTROL at folder/control.
  explicit SoftHsmTokens(std::filesystem::path folder);
  // Points SOFTHSM2_CONF and ZUZUDID_TESTP11_CONTROL at this folder again.
  void use();

  // Initialises a token; SO PIN "87654321".
  void initToken(const std::string& label, const std::string& pin);
  // Writes the key and certificate of test certificate certName onto the token.
  void importKey(const std::string& label, const std::string& pin, const std::string& certName,
                 const std::string& idHex, bool alwaysAuthenticate = false);
  // The same with a key (PEM) and certificate (DER) of any files.
  void importKeyFiles(const std::string& label, const std::string& pin, const std::filesystem::path& keyPem,
                      const std::filesystem::path& certDer, const std::string& idHex, const std::string& objectLabel,
                      bool alwaysAuthenticate = false);
  void addStandardTokens();
  // Deletes the token's folder, as pulling the token out takes it away.
  void removeToken(const std::string& label);

  // Test-module switches (written to the control file the module reads at every call).
  void setGone(const std::string& label, bool gone);
  void setLocked(const std::string& label, bool locked);
  void setHashOnly(const std::string& label, bool hashOnly);  // no CKM_RSA_PKCS
  void setInitFails(bool fails);                              // C_Initialize fails

  const std::filesystem::path& folder() const { return folder_; }

 private:
  void writeControl();
  std::filesystem::path folder_;
  std::set<std::string> gone_, locked_, hashOnly_;
  bool initFails_ = false;
};

// Runs a shell command; returns its exit status, output (stdout and stderr) in *output.
int runShell(const std::string& command, std::string* output = nullptr);

}  // namespace zuzudid::testsupport
