// The real server and the machine's token drivers: with the drivers registered on the machine
// (SoftHSM2 with a token, OpenSC without a reader) loaded by certificate calls it still stops
// with status 0 on SIGTERM, as systemd expects of a clean stop; with a module that does not load,
// the machine store and software keys serve as ever.
#include <gtest/gtest.h>

#include <unistd.h>

#include "certstore/testtoken.h"
#include "common/test_common.h"
#include "e2e/server_process.h"

namespace zuzudid::e2e {
namespace {

namespace ts = zuzudid::testsupport;

class ServerModulesTest : public ::testing::Test {
 protected:
  // Builds one SoftHSM token, "A3 TESTE" with PIN 1234, and imports the key "token-a3" under id
  // "01" before the server exists. The server is told to look in the same softhsm folder, so its
  // first lookup already sees the token.
  void SetUp() override {
    folder_ = testcommon::scratchFolder();
    tokens_ = std::make_unique<ts::SoftHsmTokens>(folder_ / "softhsm");
    tokens_->initToken("A3 TESTE", "1234");
    tokens_->importKey("A3 TESTE", "1234", "token-a3", "01");
    server_ = std::make_unique<ServerProcess>(folder_ / "server", ZUZUDID_BIN_DIR);
    server_->useSoftHsm(folder_ / "softhsm", "");  // the default: every module registered with p11-kit
  }
  // The server goes before the tokens so it stops while its token folder still exists. The scratch
  // folder is kept when a test failed, leaving the server's files to inspect.
  void TearDown() override {
    server_.reset();
    tokens_.reset();
    if (!HasFailure()) fs::remove_all(folder_);
  }

  // Prepends the client binary and the port of this fixture's server. The server must be started
  // before the port means anything.
  RunResult client(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(ZUZUDID_BIN_DIR) + "/zuzudid-client", "--port",
                                     std::to_string(server_->port())};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
  }

  fs::path folder_;
  std::unique_ptr<ts::SoftHsmTokens> tokens_;
  std::unique_ptr<ServerProcess> server_;
};

// Uses the token twice through the server: a listing loads the modules, then a PIN check logs in.
// It then requires a clean stop after both.
TEST_F(ServerModulesTest, StopsWithStatusZeroAfterTheModulesWereUsed) {
  server_->start();
  RunResult list = client({"list"});
  ASSERT_EQ(list.status, 0) << describe(list);
  // The certificate serial must appear in the listing, framed by the field separators, with the
  // field after it reading 1.
  EXPECT_NE(list.out.find(";41C2A0B1D3E4F509;1;"), std::string::npos) << list.out;

  writeFile(folder_ / "pin", "1234\n");
  // The PIN file holds the token's PIN followed by a newline.
  RunResult pin = client({"validate-pin", "41C2A0B1D3E4F509", "--pin-file", (folder_ / "pin").string()});
  EXPECT_EQ(pin.status, 0) << describe(pin);

  EXPECT_EQ(server_->stop(), 0) << server_->output();
}

// The token is removed while the server runs and after it has listed it. Later calls must then
// fail in a controlled way, without stopping the server uncleanly.
TEST_F(ServerModulesTest, StopsWithStatusZeroAfterItsTokenWasRemoved) {
  server_->start();
  RunResult list = client({"list"});
  ASSERT_EQ(list.status, 0) << describe(list);
  // From here the key the server found during the listing no longer has a token behind it.
  tokens_->removeToken("A3 TESTE");

  writeFile(folder_ / "pin", "1234\n");
  RunResult pin = client({"validate-pin", "41C2A0B1D3E4F509", "--pin-file", (folder_ / "pin").string()});
  // Status 3 together with this exact message is the answer for a certificate that is no longer
  // connected.
  EXPECT_EQ(pin.status, 3) << describe(pin);
  EXPECT_EQ(pin.err, "Você deve estar logado na conta correta do Windows e com o certificado conectado na máquina.\n");

  writeFile(folder_ / "in.pdf", makePdf(1));
  RunResult sign = client({"sign", (folder_ / "in.pdf").string(), (folder_ / "out.pdf").string(), "--name", "Contrato",
                           "--line", "0;10;10;60;30;User Store;A3;EMPRESA TOKEN A3 LTDA"});
  // The token's key cannot sign (0x80090020, in the signer's own words).
  EXPECT_EQ(sign.status, 1) << describe(sign);
  // rfind with start 0 is a prefix test. Only the start of the error is fixed; the signer's own
  // reason follows it.
  EXPECT_EQ(sign.err.rfind("Remote error: Failed to sign data: ", 0), 0u) << describe(sign);
  // A failed signature must leave no output document behind.
  EXPECT_FALSE(fs::exists(folder_ / "out.pdf"));

  EXPECT_EQ(server_->stop(), 0) << server_->output();
}

// Points the module list at a file that does not exist. The certificate is imported into the
// machine store before start, so signing has to come from the store.
TEST_F(ServerModulesTest, MachineStoreSignsWhenAModuleDoesNotLoad) {
  const std::string missing = (folder_ / "missing-pkcs11-module.so").string();
  // Set before start, so the server reads it when it launches.
  server_->env()["ZUZUDID_PKCS11_MODULES"] = missing;
  writeFile(folder_ / "pfx-password", "1234\n");
  const RunResult imported = server_->certs({"import", "--machine", (ts::testCertsFolder() / "ecnpj.pfx").string(),
                                             "--password-file", (folder_ / "pfx-password").string()});
  ASSERT_EQ(imported.status, 0) << describe(imported);
  server_->start();

  writeFile(folder_ / "in.pdf", makePdf(1));
  RunResult sign = client({"sign", (folder_ / "in.pdf").string(), (folder_ / "out.pdf").string(), "--name", "Contrato",
                           "--line", "0;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO LTDA"});
  ASSERT_EQ(sign.status, 0) << describe(sign);
  PdfsigReport report = pdfsig(folder_ / "out.pdf");
  ASSERT_EQ(report.signatures.size(), 1u) << report.output;
  EXPECT_TRUE(report.signatures[0].valid) << report.output;

  // The listing is asked for twice so that the module failure would show twice if each lookup
  // reported it.
  for (int i = 0; i < 2; ++i) {
    RunResult list = client({"list"});
    ASSERT_EQ(list.status, 0) << describe(list);
    EXPECT_NE(list.out.find("EMPRESA EXEMPLO LTDA:12345678000195;41C2A0B1D3E4F501;0;"), std::string::npos) << list.out;
  }
  EXPECT_EQ(server_->stop(), 0) << server_->output();
  // Reported once, with the path and the reason.
  const std::string output = server_->output();
  const std::string failure = "Módulo PKCS#11 " + missing + " não carregou: ";
  const std::size_t at = output.find(failure);
  EXPECT_NE(at, std::string::npos) << output;
  // Searching again from one past the first match proves the failure line occurs exactly once in
  // the output.
  EXPECT_EQ(output.find(failure, at + 1), std::string::npos) << output;
}

}  // namespace
}  // namespace zuzudid::e2e
