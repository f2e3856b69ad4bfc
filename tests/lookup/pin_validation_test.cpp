// The A3 PIN check against a SoftHSM2 token, reached through two wrapping modules: the store
// tests' module (blocked or gone tokens) and this folder's (chosen C_Login answers, and what
// reached C_Login).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "certificates/core/certificate_errors.h"
#include "certificates/core/password_codec.h"
#include "certificates/lookup/lookup.h"
#include "lookup_fixture.h"

namespace zuzudid::certificates {
namespace {

using certstore::StoreLocation;
using lookuptest::ScopedEnv;

constexpr const char* kTokenSerial = "41C2A0B1D3E4F509";     // token-a3, on "A3 TESTE", PIN 1234
constexpr const char* kSoftwareSerial = "41C2A0B1D3E4F501";  // ecnpj, software key in the user store

class PinCheckTest : public lookuptest::StoresTest {
 protected:
  void SetUp() override {
    StoresTest::SetUp();
    tokens().initToken("A3 TESTE", "1234");
    tokens().importKey("A3 TESTE", "1234", "token-a3", "01");
    place({StoreLocation::CurrentUser, "ecnpj", true});
    place({StoreLocation::LocalMachine, "ecnpj-printable", true});
    control_ = folder() / "login-control";
    record_ = folder() / "login-record";
    target_ = std::make_unique<ScopedEnv>("ZUZUDID_LOOKUP_P11_TARGET", testsupport::testModule());
    controlEnv_ = std::make_unique<ScopedEnv>("ZUZUDID_LOOKUP_P11_CONTROL", control_.string());
    recordEnv_ = std::make_unique<ScopedEnv>("ZUZUDID_LOOKUP_P11_RECORD", record_.string());
    configure({std::string(ZUZUDID_BIN_DIR) + "/libzuzudid_lookup_p11.so"});
  }

  void TearDown() override {
    StoresTest::TearDown();
    recordEnv_.reset();
    controlEnv_.reset();
    target_.reset();
  }

  void setLoginResult(const std::string& rv) {
    std::ofstream out(control_, std::ios::trunc);
    if (!rv.empty()) out << "login-rv " << rv << "\n";
  }

  // What reached C_Login since the last call, one entry per login.
  std::vector<std::string> takeLogins() {
    std::vector<std::string> logins;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) logins.push_back(line);
    in.close();
    std::filesystem::remove(record_);
    return logins;
  }

  lookuptest::fs::path control_, record_;
  std::unique_ptr<ScopedEnv> target_, controlEnv_, recordEnv_;
};

struct PinCase {
  const char* what;
  std::string serial;
  std::string password;  // plain; sent encoded, as the clients send it
  bool locked;           // the token answers CKR_PIN_LOCKED
  std::string loginRv;   // C_Login answers this instead of the token
  bool result;
  std::string message;
  std::vector<std::string> logins;  // what reached C_Login
};

const std::string kBlocked =
    "O certificado A3 está bloqueado pois o número máximo de tentativas de validar a senha foi atingido";
const std::string kWindowsAccount =
    "Você deve estar logado na conta correta do Windows e com o certificado conectado na máquina.";

TEST_F(PinCheckTest, AnswersWhatTheTokenSays) {
  const PinCase cases[] = {
      {"right PIN", kTokenSerial, "1234", false, "", true, "", {"pin=4"}},
      {"wrong PIN", kTokenSerial, "9999", false, "", false, "Senha informada está incorreta", {"pin=4"}},
      {"blocked token", kTokenSerial, "1234", true, "", false, kBlocked, {"pin=4"}},
      {"device error 0x80090020",
       kTokenSerial,
       "1234",
       false,
       "0x30" /* CKR_DEVICE_ERROR */,
       false,
       kWindowsAccount,
       {"pin=4"}},
      {"token refuses with another code",
       kTokenSerial,
       "1234",
       false,
       "0x7" /* CKR_ARGUMENTS_BAD */,
       false,
       "Falha ao Definir PIN no certificado A3. Erro: 00000057 - O parâmetro está incorreto",
       {"pin=4"}},
      // No data at all reaches the token; SoftHSM2 refuses a null PIN as a bad argument.
      {"empty password",
       kTokenSerial,
       "",
       false,
       "",
       false,
       "Falha ao Definir PIN no certificado A3. Erro: 00000057 - O parâmetro está incorreto",
       {"pin=null"}},
      {"A1 certificate, right password", kSoftwareSerial, "1234", false, "", false, "", {}},
      {"A1 certificate, wrong password", kSoftwareSerial, "9999", false, "", false, "", {}},
      {"serial in lower case", "41c2a0b1d3e4f509", "1234", false, "", false, "", {}},
      {"certificate only in the machine store", "41C2A0B1D3E4F502", "1234", false, "", false, "", {}},
      {"unknown serial", "0102030405", "1234", false, "", false, "", {}},
      {"right PIN again after the failures", kTokenSerial, "1234", false, "", true, "", {"pin=4"}},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.what);
    tokens().setLocked("A3 TESTE", c.locked);
    setLoginResult(c.loginRv);
    takeLogins();
    std::string message = "left over from before";
    bool result = ValidarSenhaCertificadoA3(c.serial, CriptografarSenha(c.password, true), message);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(takeLogins(), c.logins);
  }
}

TEST_F(PinCheckTest, TokenGoneBeforeItWasSeenIsNoCertificate) {
  tokens().setGone("A3 TESTE", true);
  std::string message = "x";
  EXPECT_FALSE(ValidarSenhaCertificadoA3(kTokenSerial, CriptografarSenha("1234", true), message));
  EXPECT_EQ(message, "");
  EXPECT_TRUE(takeLogins().empty());
}

// On Windows a card's certificate stays in the user's store after the card is pulled out, and
// setting the PIN then fails with 0x80090020.
TEST_F(PinCheckTest, TokenRemovedAfterItWasSeenAnswersTheWindowsAccountMessage) {
  struct Case {
    const char* what;
    std::function<void()> remove;
  } cases[] = {
      {"the module reports the token gone", [&] { tokens().setGone("A3 TESTE", true); }},
      {"the token's folder is deleted", [&] { tokens().removeToken("A3 TESTE"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure({std::string(ZUZUDID_BIN_DIR) + "/libzuzudid_lookup_p11.so"});  // nothing seen yet
    std::string message = "x";
    ASSERT_TRUE(ValidarSenhaCertificadoA3(kTokenSerial, CriptografarSenha("1234", true), message));
    takeLogins();
    c.remove();
    for (const char* pin : {"1234", "9999"}) {
      message = "x";
      EXPECT_FALSE(ValidarSenhaCertificadoA3(kTokenSerial, CriptografarSenha(pin, true), message));
      EXPECT_EQ(message, kWindowsAccount);
    }
    EXPECT_TRUE(takeLogins().empty()) << "no PIN reaches a token that is not there";
    tokens().setGone("A3 TESTE", false);
  }
}

TEST_F(PinCheckTest, PasswordThatCannotBeDecodedEndsTheCallBeforeTheStore) {
  // The store would fail to start.
  std::filesystem::remove_all(userFolder());
  std::ofstream(userFolder()) << "not a folder";
  std::string message = "x";
  EXPECT_THROW(ValidarSenhaCertificadoA3(kTokenSerial, "***", message), ExceptionCertificadoZEQ);
  EXPECT_EQ(message, "");
}

}  // namespace
}  // namespace zuzudid::certificates
