// zuzudid end to end with SIGNATURE_PROFILE=pades-b-t: the real server timestamps its
// signatures at the local authority of tests/pades, for a store certificate and a token
// (manual signing) and a PFX file (the library's own signing) in one call through
// zuzudid-client; each signature carries the chain a validator needs besides the root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "certstore/testtoken.h"
#include "common/test_common.h"
#include "e2e/server_process.h"
#include "pades/local_tsa.h"

namespace zuzudid::e2e {
namespace {

namespace ts = zuzudid::testsupport;

// One signature of a PDF: the bytes it covers and its DER value (the /Contents, padding
// included: DER readers stop at the value's end).
struct SignatureBytes {
  std::string covered, value;
};

std::vector<SignatureBytes> signaturesOf(const std::string& pdf) {
  std::vector<SignatureBytes> found;
  for (std::size_t at = 0; (at = pdf.find("/ByteRange", at)) != std::string::npos; ++at) {
    const std::size_t open = pdf.find('[', at);
    unsigned long long r[4] = {};
    if (open == std::string::npos ||
        std::sscanf(pdf.c_str() + open + 1, "%llu %llu %llu %llu", &r[0], &r[1], &r[2], &r[3]) != 4 ||
        r[2] + r[3] > pdf.size() || r[1] + 2 > r[2]) {
      continue;  // not a signature dictionary's range
    }
    SignatureBytes s;
    s.covered = pdf.substr(r[0], r[1]) + pdf.substr(r[2], r[3]);
    const std::string hex = pdf.substr(r[1] + 1, r[2] - r[1] - 2);  // between '<' and '>'
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      s.value.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    found.push_back(std::move(s));
  }
  return found;
}

class PadesEndToEnd : public ServerFixture {};

// The number of certificates a CMS value carries, as OpenSSL lists them.
std::size_t certificatesIn(const fs::path& der) {
  const RunResult printed =
      runProgram({"openssl", "pkcs7", "-inform", "DER", "-in", der.string(), "-print_certs", "-noout"});
  std::size_t n = 0;
  for (std::size_t at = 0; (at = printed.out.find("subject=", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST_F(PadesEndToEnd, StoreTokenAndPfxSignaturesCarryTheirChainAndAVerifiedTimestamp) {
  server_->env()["ZUZUDID_SIGNATURE_PROFILE"] = "pades-b-t";
  server_->env()["ZUZUDID_TSA_URL"] = testtsa::LocalTsa::get().url("ok");
  server_->env()["ZUZUDID_TSA_TIMEOUT_SECONDS"] = "30";
  server_->env()["ZUZUDID_PFX_FOLDERS"] = ts::testCertsFolder().string();
  writeFile(file("pfx-password"), "1234\n");
  // The PFX brings its chain into the store's CA folder.
  const RunResult imported = server_->certs({"import", "--machine", (ts::testCertsFolder() / "ecnpj.pfx").string(),
                                             "--password-file", file("pfx-password").string()});
  ASSERT_EQ(imported.status, 0) << describe(imported);
  ts::SoftHsmTokens tokens(folder_ / "softhsm");
  tokens.initToken("A3 TESTE", "1234");
  tokens.importKey("A3 TESTE", "1234", "token-a3", "01");
  server_->useSoftHsm(folder_ / "softhsm", ts::softhsmModule());
  server_->start();
  writeFile(file("pin"), "1234\n");
  const RunResult pin = runClient({"validate-pin", "41C2A0B1D3E4F509", "--pin-file", file("pin").string()});
  ASSERT_EQ(pin.status, 0) << describe(pin);

  writeFile(file("in.pdf"), makePdf(2));
  const std::string pfxLine = "0;10;40;60;60;;PFX;" + (ts::testCertsFolder() / "ecpf.pfx").string() + ";";
  const RunResult signedCall =
      runClient(signArguments(file("in.pdf"), file("out.pdf"),
                              {"0;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO LTDA", pfxLine,
                               "1;10;10;60;30;Current User Store;A3;EMPRESA TOKEN A3"},
                              {"--pfx-password-file", file("pfx-password").string()}));
  ASSERT_EQ(signedCall.status, 0) << describe(signedCall) << "\n" << server_->output();

  const PdfsigReport report = pdfsig(file("out.pdf"));
  ASSERT_EQ(report.signatures.size(), 3u) << report.output;
  EXPECT_EQ(report.signatures[0].signerCommonName, "EMPRESA EXEMPLO LTDA:12345678000195") << report.output;
  EXPECT_EQ(report.signatures[1].signerCommonName, "FULANO DE TAL:12345678909") << report.output;
  EXPECT_EQ(report.signatures[2].signerCommonName, "EMPRESA TOKEN A3 LTDA:11444777000161") << report.output;
  for (const PdfSignature& s : report.signatures) EXPECT_TRUE(s.valid) << report.output;
  std::size_t cades = 0;
  for (std::size_t at = 0; (at = report.output.find("Signature Type: ETSI.CAdES.detached", at)) != std::string::npos;
       ++at) {
    ++cades;
  }
  EXPECT_EQ(cades, 3u) << report.output;

  const std::vector<SignatureBytes> signatures = signaturesOf(readFile(file("out.pdf")));
  ASSERT_EQ(signatures.size(), 3u);
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    SCOPED_TRACE("signature " + std::to_string(i + 1));
    const fs::path work = folder_ / ("signature-" + std::to_string(i + 1));
    fs::create_directories(work);
    writeFile(work / "covered", signatures[i].covered);
    writeFile(work / "value.der", signatures[i].value);
    // Only the root is trusted: the intermediate must come from the signature itself.
    const RunResult cms =
        runProgram({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", (work / "value.der").string(),
                    "-content", (work / "covered").string(), "-CAfile",
                    (ts::testCertsFolder() / "root.crt.pem").string(), "-purpose", "any", "-out", "/dev/null"});
    EXPECT_EQ(cms.status, 0) << describe(cms);
    EXPECT_GE(certificatesIn(work / "value.der"), 2u);
    EXPECT_EQ(testtsa::verifySignatureTimestamp(signatures[i].value, work), "");
  }
}

// The default profile stays as the existing clients know it: the signer's certificate alone.
TEST_F(PadesEndToEnd, ThePkcs7ProfileStillCarriesOneCertificate) {
  writeFile(file("pfx-password"), "1234\n");
  const RunResult imported = server_->certs({"import", "--machine", (ts::testCertsFolder() / "ecnpj.pfx").string(),
                                             "--password-file", file("pfx-password").string()});
  ASSERT_EQ(imported.status, 0) << describe(imported);
  server_->start();
  writeFile(file("in.pdf"), makePdf(1));
  const RunResult signedCall = runClient(
      signArguments(file("in.pdf"), file("out.pdf"), {"0;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO LTDA"}));
  ASSERT_EQ(signedCall.status, 0) << describe(signedCall);
  const std::vector<SignatureBytes> signatures = signaturesOf(readFile(file("out.pdf")));
  ASSERT_EQ(signatures.size(), 1u);
  writeFile(folder_ / "value.der", signatures[0].value);
  EXPECT_EQ(certificatesIn(folder_ / "value.der"), 1u);
}

}  // namespace
}  // namespace zuzudid::e2e
