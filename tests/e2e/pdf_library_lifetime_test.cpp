// The PDF library stays loaded for the life of the server: PFX calls on several connections at
// once (each on a worker thread of its own, each using the library's OpenSSL state), then the
// stop signal, and the server ends cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <span>
#include <string>
#include <thread>
#include <vector>

#include "certificates/core/password_codec.h"
#include "certstore/testtoken.h"
#include "common/test_common.h"
#include "datasnap/client/client.h"
#include "e2e/server_process.h"
#include "envelope/envelope.h"

namespace zuzudid::e2e {
namespace {

namespace ts = zuzudid::testsupport;
namespace dsc = zuzudid::datasnap::client;

constexpr const char* kPasswordKey = "Chave#7";
constexpr const char* kPfxPassword = "1234";  // every PFX file of the test PKI
constexpr int kClients = 4;
constexpr int kCallsPerClient = 3;

class PdfLibraryLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testcommon::scratchFolder();
    server_ = std::make_unique<ServerProcess>(folder_ / "server", ZUZUDID_BIN_DIR);
    server_->env()["ZUZUDID_PASSWORD_KEY"] = kPasswordKey;
    server_->env()["ZUZUDID_PFX_FOLDERS"] = ts::testCertsFolder().string();
  }

  void TearDown() override {
    if (server_->running()) server_->stop();
    if (!HasFailure()) fs::remove_all(folder_);
  }

  fs::path folder_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(PdfLibraryLifetime, StopSignalAfterConcurrentPfxCallsEndsWithStatusZero) {
  const std::string pdf = makePdf(2, 64 * 1024);
  const std::string envelope = TBase64ZipUtils::arquivoStreamToBase64Zipado(
      std::span(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size()));
  const std::string line = "0;10;70;60;90;;PFX;" + (ts::testCertsFolder() / "ecpf.pfx").string() + ";" +
                           certificates::CriptografarSenha(kPfxPassword, true, kPasswordKey);

  // Twice: a fresh server each time, so that a crash that shows only now and then has two chances.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    server_->start();
    std::vector<std::string> answers(kClients), failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        try {
          dsc::Connection connection(dsc::ConnectOptions{"127.0.0.1", server_->port()});
          for (int call = 0; call < kCallsPerClient; ++call) {
            answers[c] = connection.call("TZuzuDIDMetodos.AssinarPDF", {std::string("Contrato"), envelope, line})
                             .string(dsc::kReturn);
          }
        } catch (const std::exception& e) {
          failures[c] = e.what();
        }
      });
    }
    for (auto& t : clients) t.join();
    for (int c = 0; c < kClients; ++c) {
      ASSERT_EQ(failures[c], "") << "client " << c << "\n" << server_->output();
    }
    // Every answer is a signed document; one of them is checked in full.
    const auto bytes = TBase64ZipUtils::arquivoBase64ZipadoToStream(answers[0]);
    const fs::path out = folder_ / ("signed-" + std::to_string(round) + ".pdf");
    writeFile(out, std::string(bytes.begin(), bytes.end()));
    const PdfsigReport report = pdfsig(out);
    ASSERT_EQ(report.signatures.size(), 1u) << report.output;
    EXPECT_EQ(report.signatures[0].signerCommonName, "FULANO DE TAL:12345678909") << report.output;
    EXPECT_TRUE(report.signatures[0].valid) << report.output;
    for (int c = 1; c < kClients; ++c) EXPECT_GT(answers[c].size(), envelope.size() / 2) << "client " << c;

    const int status = server_->stop();
    ASSERT_EQ(status, 0) << "zuzudid did not stop cleanly:\n" << server_->output();
  }
}

}  // namespace
}  // namespace zuzudid::e2e
