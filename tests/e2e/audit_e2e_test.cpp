// The audit trail of the real server: one entry per AssinarPDF and ValidarSenhaCertificado, read
// back from AUDIT_FILE (and from the journal where one runs), with no PIN or password in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "certificates/core/password_codec.h"
#include "certstore/testtoken.h"
#include "e2e/server_process.h"
#include "e2e/server_records.h"

namespace zuzudid::e2e {
namespace {

namespace ts = zuzudid::testsupport;
using nlohmann::json;

constexpr const char* kPasswordKey = "Chave#7";
// Secrets nobody could mistake for anything else in an entry.
constexpr const char* kPfxPassword = "Senha-Auditoria-5519";
constexpr const char* kPin = "Pin-Auditoria-8302";
constexpr const char* kWrongPin = "Pin-Errado-6647";
constexpr const char* kAuditMessageId = "4f3c2a9e0b7d4e61a5c8d2f19b6e7a30";

class Audit : public ServerFixture {
 protected:
  // The environment is edited before `start()`, so the server process sees the same password key
  // the client uses. The PFX search folder is set to the test folder, where `prepareCertificates`
  // writes `ecpf.pfx`.
  void SetUp() override {
    ServerFixture::SetUp();
    server_->env()["ZUZUDID_PASSWORD_KEY"] = kPasswordKey;
    server_->env()["ZUZUDID_PFX_FOLDERS"] = file("").string();
  }

  // Every client run gets the same key as the server, so a password the client encodes with
  // `CriptografarSenha` decodes on the server side.
  RunResult client(const std::vector<std::string>& args) {
    return runClient(args, {{"ZUZUDID_PASSWORD_KEY", kPasswordKey}});
  }

  // `extra` carries additional client options, such as `--pfx-password-file`, after the arguments
  // built from the signature lines.
  RunResult sign(const fs::path& in, const fs::path& out, const std::vector<std::string>& lines,
                 const std::vector<std::string>& extra = {}) {
    return client(signArguments(in, out, lines, extra));
  }

  // A machine-store certificate, a PFX file with its own password and a token with its own PIN.
  void prepareCertificates() {
    // The machine store is filled from `ecnpj.pfx`, whose import password is read from a file
    // rather than from the command line.
    writeFile(file("import-password"), "1234\n");
    const RunResult imported = server_->certs({"import", "--machine", (ts::testCertsFolder() / "ecnpj.pfx").string(),
                                               "--password-file", file("import-password").string()});
    ASSERT_EQ(imported.status, 0) << describe(imported);
    const fs::path certs = ts::testCertsFolder();
    // `openssl` packs the `ecpf` certificate and key into a PFX protected by `kPfxPassword`. That
    // gives a second, distinct certificate whose password must reach the server without showing up
    // in the audit trail.
    const RunResult exported = runProgram({"openssl", "pkcs12", "-export", "-in", (certs / "ecpf.crt.pem").string(),
                                           "-inkey", (certs / "ecpf.key.pem").string(), "-passout",
                                           std::string("pass:") + kPfxPassword, "-out", file("ecpf.pfx").string()});
    ASSERT_EQ(exported.status, 0) << describe(exported);
    writeFile(file("pfx-password"), std::string(kPfxPassword) + "\n");
    writeFile(file("pfx-wrong-password"), "outra-senha\n");
    writeFile(file("pin"), std::string(kPin) + "\n");
    writeFile(file("wrong-pin"), std::string(kWrongPin) + "\n");

    // The tokens live under the test folder. The token is initialised and the key imported with
    // `kPin`, and `useSoftHsm` must run before the server starts so it loads that module.
    tokens_ = std::make_unique<ts::SoftHsmTokens>(folder_ / "softhsm");
    tokens_->initToken("A3 AUDITORIA", kPin);
    tokens_->importKey("A3 AUDITORIA", kPin, "token-a3", "01");
    server_->useSoftHsm(folder_ / "softhsm", ts::softhsmModule());
  }

  // Signs with a store line and a PFX line, fails with a wrong PFX password, then checks a
  // wrong PIN and the right one. Returns the signed document.
  std::string makeCalls() {
    writeFile(file("in.pdf"), makePdf(2));
    // The trailing empty field leaves the password out of the line, so the server takes it from
    // the file passed through `--pfx-password-file`.
    const std::string pfxLine = "1;10;70;60;90;;PFX;" + file("ecpf.pfx").string() + ";";
    // A store line plus a PFX line makes this one successful call name two certificates in its
    // audit entry.
    RunResult ok =
        sign(file("in.pdf"), file("out.pdf"), {"0;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO", pfxLine},
             {"--pfx-password-file", file("pfx-password").string()});
    EXPECT_EQ(ok.status, 0) << describe(ok);
    // The password encoded by the caller, as a Delphi client sends it.
    RunResult wrong = sign(file("in.pdf"), file("wrong.pdf"),
                           {"0;10;70;60;90;;PFX;" + file("ecpf.pfx").string() + ";" +
                            certificates::CriptografarSenha("outra-senha", true, kPasswordKey)});
    // An encoded wrong password fails the signing, and the client exits with status 1. The audit
    // entry for that call then records a failure outcome.
    EXPECT_EQ(wrong.status, 1) << describe(wrong);
    // The client exits with status 3 for a rejected PIN. This call is audited with the outcome
    // "rejected", while the next one, with the right PIN, is audited as "success".
    RunResult rejected = client({"validate-pin", "41C2A0B1D3E4F509", "--pin-file", file("wrong-pin").string()});
    EXPECT_EQ(rejected.status, 3) << describe(rejected);
    RunResult accepted = client({"validate-pin", "41C2A0B1D3E4F509", "--pin-file", file("pin").string()});
    EXPECT_EQ(accepted.status, 0) << describe(accepted);
    // When signing failed and wrote no file, an empty string comes back, so the digest comparisons
    // fail instead of `readFile` being called on a missing path.
    return fs::exists(file("out.pdf")) ? readFile(file("out.pdf")) : std::string();
  }

  // No secret, in clear or encoded, anywhere in text.
  void expectNoSecret(const std::string& text, const std::string& where) {
    // Each secret is checked in clear and also in the encoded form a client would send, since a
    // leak of either would reveal the password or PIN.
    for (const std::string& secret :
         {std::string(kPfxPassword), std::string(kPin), std::string(kWrongPin), std::string("outra-senha"),
          certificates::CriptografarSenha(kPfxPassword, true, kPasswordKey),
          certificates::CriptografarSenha("outra-senha", true, kPasswordKey),
          certificates::CriptografarSenha(kPin, true, kPasswordKey),
          certificates::CriptografarSenha(kWrongPin, true, kPasswordKey)})
      EXPECT_EQ(text.find(secret), std::string::npos) << where << " holds a secret:\n" << text;
  }

  // The SoftHSM tokens are held for the whole test so their storage outlives the server that uses
  // them.
  std::unique_ptr<ts::SoftHsmTokens> tokens_;
};

TEST_F(Audit, FileHoldsOneJsonLinePerSigningAndPinCallWithoutSecrets) {
  prepareCertificates();
  // `ZUZUDID_AUDIT_FILE` has to be in the environment before `start()`, or the server writes no
  // audit file.
  const fs::path auditFile = folder_ / "audit.jsonl";
  server_->env()["ZUZUDID_AUDIT_FILE"] = auditFile.string();
  server_->start();
  const std::string signedDocument = makeCalls();
  // A call that is not audited.
  EXPECT_EQ(client({"list"}).status, 0);

  ASSERT_TRUE(fs::exists(auditFile));
  struct stat st {};
  ASSERT_EQ(::stat(auditFile.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits, so only the permission and special bits are
  // compared.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const std::string text = readFile(auditFile);
  const std::vector<json> entries = jsonLines(text);
  // The expected count is four: the good signing, the failed signing, the rejected PIN and the
  // accepted PIN. The `list` call adds nothing.
  ASSERT_EQ(entries.size(), 4u) << text;

  const std::string original = readFile(file("in.pdf"));
  for (const json& e : entries) {
    EXPECT_EQ(e["client_address"], "127.0.0.1") << e;
    EXPECT_GT(e["client_port"].get<unsigned>(), 0u) << e;
    EXPECT_GE(e["duration_ms"].get<double>(), 0.0) << e;
    // Only the length is compared, because the value changes on every run. It must match the
    // fixed-width UTC timestamp with milliseconds shown.
    EXPECT_EQ(e["time"].get<std::string>().size(), std::string("2026-12-13T17:02:20.123Z").size()) << e;
  }

  // Entries are expected in the same order as the calls in `makeCalls`.
  const json& signedCall = entries[0];
  EXPECT_EQ(signedCall["method"], "AssinarPDF");
  EXPECT_EQ(signedCall["outcome"], "success");
  EXPECT_EQ(signedCall["sha256_before"], sha256Hex(original));
  EXPECT_EQ(signedCall["size_before"], original.size());
  EXPECT_EQ(signedCall["sha256_after"], sha256Hex(signedDocument));
  EXPECT_EQ(signedCall["size_after"], signedDocument.size());
  ASSERT_EQ(signedCall["certificates"].size(), 2u) << signedCall;
  // A store certificate is identified by its store, serial, subject CN and expiry.
  EXPECT_EQ(signedCall["certificates"][0], (json{{"kind", "A1"},
                                                 {"store", "machine"},
                                                 {"serial", "41C2A0B1D3E4F501"},
                                                 {"subject_cn", "EMPRESA EXEMPLO LTDA:12345678000195"},
                                                 {"not_after", "2036-12-10T09:45:34Z"}}));
  // The PFX file's certificate is known once its password has opened it.
  EXPECT_EQ(signedCall["certificates"][1], (json{{"kind", "PFX"},
                                                 {"pfx_file", file("ecpf.pfx").string()},
                                                 {"serial", "41C2A0B1D3E4F503"},
                                                 {"subject_cn", "FULANO DE TAL:12345678909"},
                                                 {"not_after", "2036-12-10T09:45:34Z"}}));

  // The failed signing still records the input digest, taken before the failure.
  const json& failedCall = entries[1];
  EXPECT_EQ(failedCall["method"], "AssinarPDF");
  // For a failed call, the outcome holds the class name of the exception raised rather than
  // "success".
  EXPECT_EQ(failedCall["outcome"], "TLitePDFException");
  EXPECT_EQ(failedCall["sha256_before"], sha256Hex(original));
  // No output document exists, so the after digest is empty and the size is zero.
  EXPECT_EQ(failedCall["sha256_after"], "");
  EXPECT_EQ(failedCall["size_after"], 0);

  // Both PIN calls name the same token certificate, found by the serial passed to `validate-pin`.
  const json tokenCertificate = {{"kind", "A3"},
                                 {"store", "user"},
                                 {"serial", "41C2A0B1D3E4F509"},
                                 {"subject_cn", "EMPRESA TOKEN A3 LTDA:11444777000161"},
                                 {"not_after", "2036-12-10T09:45:34Z"}};
  EXPECT_EQ(entries[2]["method"], "ValidarSenhaCertificado");
  EXPECT_EQ(entries[2]["outcome"], "rejected");
  EXPECT_EQ(entries[2]["certificates"], json::array({tokenCertificate}));
  // PIN checks involve no document, so their entries carry no digest fields at all.
  EXPECT_FALSE(entries[2].contains("sha256_before"));
  EXPECT_EQ(entries[3]["method"], "ValidarSenhaCertificado");
  EXPECT_EQ(entries[3]["outcome"], "success");
  EXPECT_EQ(entries[3]["certificates"], json::array({tokenCertificate}));

  expectNoSecret(text, "the audit file");
  // The server's own log must be free of secrets too, not just the audit file.
  expectNoSecret(server_->output(), "the server's log");

  // A restarted server appends to the same file.
  server_->stop();
  // A restart must reopen the file for appending. One more PIN call turns four entries into five.
  server_->start();
  EXPECT_EQ(client({"validate-pin", "41C2A0B1D3E4F509", "--pin-file", file("pin").string()}).status, 0);
  const std::vector<json> after = jsonLines(readFile(auditFile));
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[4]["outcome"], "success");
}

// The audit path points into a folder that does not exist, so the file cannot be opened. Signing
// must still succeed, and the server must report the failure in its log.
TEST_F(Audit, AFileThatCannotBeWrittenLosesNoCall) {
  writeFile(file("in.pdf"), makePdf(1));
  writeFile(file("import-password"), "1234\n");
  ASSERT_EQ(server_
                ->certs({"import", "--machine", (ts::testCertsFolder() / "ecnpj.pfx").string(), "--password-file",
                         file("import-password").string()})
                .status,
            0);
  server_->env()["ZUZUDID_AUDIT_FILE"] = (folder_ / "no-such-folder" / "audit.jsonl").string();
  server_->start();
  const RunResult r = sign(file("in.pdf"), file("out.pdf"), {"0;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(server_->output().find("audit file (AUDIT_FILE): cannot open"), std::string::npos) << server_->output();
}

// Cross-reference data that points nowhere: the library rebuilds it and writes the document
// anew instead of appending to it.
std::string withBrokenCrossReference(std::string pdf) {
  // `rfind` selects the last `startxref`. The document must contain one: otherwise `at` is `npos`
  // and `replace` throws `std::out_of_range`.
  const auto at = pdf.rfind("startxref");
  // Everything from the last `startxref` onward is replaced with an offset, 17, taken as pointing
  // nowhere in the document.
  pdf.replace(at, pdf.size() - at, "startxref\n17\n%%EOF\n");
  return pdf;
}

TEST_F(Audit, DigestsAreThoseOfTheFilesInAndOutWhetherTheDocumentIsAppendedToOrRewritten) {
  // The table lets all three document shapes share the same digest checks.
  struct Case {
    const char* name;
    std::string document;
    std::vector<std::string> lines;
    // This flag is checked against the real output, so a case that no longer produces its intended
    // kind of file fails loudly.
    bool appended;  // whether the signed file starts with the document's own bytes
  };
  const std::string storeLine = "0;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO";
  const std::vector<Case> cases{
      {"one signature", makePdf(3, 300 * 1024, 7), {storeLine}, true},
      {"two signatures", makePdf(2, 0, 3), {storeLine, "1;10;40;60;60;Local Machine Store;A1;EMPRESA EXEMPLO"}, true},
      {"damaged, rewritten", withBrokenCrossReference(makePdf(2, 0, 5)), {storeLine}, false},
  };
  writeFile(file("import-password"), "1234\n");
  ASSERT_EQ(server_
                ->certs({"import", "--machine", (ts::testCertsFolder() / "ecnpj.pfx").string(), "--password-file",
                         file("import-password").string()})
                .status,
            0);
  const fs::path auditFile = folder_ / "audit.jsonl";
  server_->env()["ZUZUDID_AUDIT_FILE"] = auditFile.string();
  server_->start();
  // All cases go through one running server in order, so the audit entry at index i belongs to
  // case i.
  for (const Case& c : cases) {
    const fs::path in = file(std::string(c.name) + ".pdf");
    const fs::path out = file(std::string(c.name) + "-signed.pdf");
    writeFile(in, c.document);
    const RunResult r = sign(in, out, c.lines);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << describe(r);
  }
  const std::vector<json> entries = jsonLines(readFile(auditFile));
  // Each signing call adds exactly one entry, whatever the number of signature lines.
  ASSERT_EQ(entries.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string in = readFile(file(std::string(c.name) + ".pdf"));
    const std::string out = readFile(file(std::string(c.name) + "-signed.pdf"));
    // The prefix comparison proves the file took the intended path, appended or rewritten. Without
    // it, the digest checks might cover only one path.
    ASSERT_EQ(out.compare(0, in.size(), in) == 0, c.appended) << "the case does not make the file it is meant to";
    EXPECT_EQ(entries[i]["outcome"], "success") << entries[i];
    EXPECT_EQ(entries[i]["sha256_before"], sha256Hex(in));
    EXPECT_EQ(entries[i]["size_before"], in.size());
    EXPECT_EQ(entries[i]["sha256_after"], sha256Hex(out));
    EXPECT_EQ(entries[i]["size_after"], out.size());
    // The entry lists one certificate per signature line: two for "two signatures" and one for
    // each of the others.
    EXPECT_EQ(entries[i]["certificates"].size(), c.lines.size()) << entries[i];
  }
}

// No audit file is configured here, so the entries can only be checked through the system log.
TEST_F(Audit, SystemLogGetsTheEntryWithItsFields) {
  prepareCertificates();
  server_->start();
  makeCalls();
  // The journal is considered present only when its socket exists.
  const bool journal = fs::exists("/run/systemd/journal/socket");
  if (!journal) {
    // Without journald the entry is one syslog line, copied to stderr like every log line.
    const std::string out = server_->output();
    EXPECT_NE(out.find("audit: AssinarPDF from 127.0.0.1 port "), std::string::npos) << out;
    EXPECT_NE(out.find(": success in "), std::string::npos) << out;
    EXPECT_NE(out.find("A1 machine serial 41C2A0B1D3E4F501 CN=EMPRESA EXEMPLO LTDA:12345678000195 valid to "
                       "2036-12-10T09:45:34Z, PFX " +
                       file("ecpf.pfx").string() +
                       " serial 41C2A0B1D3E4F503 CN=FULANO DE TAL:12345678909 valid to 2036-12-10T09:45:34Z;"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("audit: ValidarSenhaCertificado from 127.0.0.1 port "), std::string::npos) << out;
    expectNoSecret(out, "the server's log");
    // After checking the syslog line, the test is skipped rather than passed, so the run shows
    // that the journal fields went unchecked.
    GTEST_SKIP() << "no journal in this environment (/run/systemd/journal/socket is missing): "
                    "checked the syslog line instead of the journal fields";
  }
  // The journal may take a moment to make the entries readable.
  std::string found;
  // The journal is polled up to 50 times at 100 ms intervals, about five seconds in all, until the
  // four entries are readable.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Filtering by the audit `MESSAGE_ID` and the server's PID leaves out other messages and other
    // processes' entries.
    const RunResult r =
        runProgram({"journalctl", "--no-pager", "-o", "json", std::string("MESSAGE_ID=") + kAuditMessageId,
                    "_PID=" + std::to_string(server_->pid())});
    found = r.out;
    if (jsonLines(found).size() >= 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::vector<json> entries = jsonLines(found);
  // An empty result after polling means the journal cannot be read back, so the test is skipped
  // rather than failed.
  if (entries.empty()) GTEST_SKIP() << "the journal runs but this process cannot read it back";
  ASSERT_EQ(entries.size(), 4u) << found;
  // The structured fields mirror the JSON entry, with names in upper case and a `ZUZUDID_` prefix.
  EXPECT_EQ(entries[0]["SYSLOG_IDENTIFIER"], "ZuzuDIDService");
  EXPECT_EQ(entries[0]["ZUZUDID_METHOD"], "AssinarPDF");
  EXPECT_EQ(entries[0]["ZUZUDID_OUTCOME"], "success");
  EXPECT_EQ(entries[0]["ZUZUDID_CLIENT_ADDRESS"], "127.0.0.1");
  EXPECT_EQ(entries[0]["ZUZUDID_SHA256_BEFORE"], sha256Hex(readFile(file("in.pdf"))));
  EXPECT_EQ(entries[3]["ZUZUDID_METHOD"], "ValidarSenhaCertificado");
  EXPECT_EQ(entries[3]["ZUZUDID_CERT_SERIAL"], "41C2A0B1D3E4F509");
  // The raw journal output, every field included, is searched for secrets.
  expectNoSecret(found, "the journal");
}

}  // namespace
}  // namespace zuzudid::e2e
