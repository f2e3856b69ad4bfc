// Failed signing calls through the real server: each failure names its cause in the audit entry,
// in the metrics (by door and cause) and in one warning line of the log, and the message the
// client gets never shows a path of the server's.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "certstore/dated_certificates.h"
#include "certstore/testtoken.h"
#include "e2e/server_process.h"
#include "e2e/server_records.h"

namespace zuzudid::e2e {
namespace {

namespace ts = zuzudid::testsupport;
using nlohmann::json;

constexpr const char* kStoreLine = "0;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO LTDA";

class FailureCauses : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // Only this folder is allowed for PFX files, so the case naming /etc/ssl/x.pfx falls outside
    // it and fails as pfx_unusable.
    fs::create_directories(file("pfx"));
    server_->env()["ZUZUDID_PFX_FOLDERS"] = file("pfx").string();
    server_->env()["ZUZUDID_AUDIT_FILE"] = (folder_ / "audit.jsonl").string();
    // The port is picked here and read by metrics(). The server itself starts in the test body,
    // after every variable below is set.
    metricsPort_ = freeLoopbackPort();
    server_->env()["ZUZUDID_METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(metricsPort_);
    writeFile(file("pfx-password"), "1234\n");
    // The wrong password is a distinctive string so that the test's last check can search the
    // whole log for it.
    writeFile(file("wrong-password"), "Tentativa-Falsa-5521\n");
    fs::copy_file(ts::testCertsFolder() / "ecnpj.pfx", file("pfx") / "ecnpj.pfx");
    writeFile(file("in.pdf"), makePdf(1));
    // This file opens and ends like a PDF but holds no document, so the call fails as
    // damaged_document rather than on the certificate.
    writeFile(file("damaged.pdf"), "%PDF-1.7\nthis is no document at all\n%%EOF\n");
    const RunResult imported = server_->certs({"import", "--machine", (ts::testCertsFolder() / "ecnpj.pfx").string(),
                                               "--password-file", file("pfx-password").string()});
    ASSERT_EQ(imported.status, 0) << describe(imported);
    // A second, expired certificate in the machine store gives the expired_certificate case
    // something to match by subject.
    const ts::DatedCertificate expired =
        ts::makeDatedCertificate(file("pki"), "vencido", "EMPRESA VENCIDA LTDA:12345678000195", 0x7A01, -400, -3.5);
    const RunResult importedExpired =
        server_->certs({"import", "--machine", expired.pfx.string(), "--password-file", file("pfx-password").string()});
    ASSERT_EQ(importedExpired.status, 0) << describe(importedExpired);
  }

  // A failed fetch is only an EXPECT, so the count checks that follow then fail against whatever
  // text came back.
  std::string metrics() {
    const RunResult r = runProgram({"curl", "--silent", "--show-error", "--max-time", "20",
                                    "http://127.0.0.1:" + std::to_string(metricsPort_) + "/metrics"});
    EXPECT_EQ(r.status, 0) << describe(r);
    return r.out;
  }

  std::uint16_t metricsPort_ = 0;

 public:
  // This is public so that the case table's lambdas can call it through a const FailureCauses
  // reference.
  std::string pfxPath(const std::string& name) const { return (file("pfx") / name).string(); }
};

// Each row is one failing call and what it must record. The line is built from the fixture at run
// time because PFX paths depend on the per-test folder. The outcome field equals either the error
// class or the cause, depending on the row.
struct FailureCase {
  const char* name;
  std::function<std::string(const FailureCauses&)> line;
  const char* document;      // in files/
  const char* passwordFile;  // in files/, or null
  const char* cause;
  const char* errorClass;
  const char* outcome;
};

TEST_F(FailureCauses, EachFailureNamesItsCauseInTheAuditTheMetricsAndTheLogAndNoServerPath) {
  const FailureCase cases[] = {
      {"certificate not found",
       [](const FailureCauses&) { return std::string("0;10;10;60;30;Local Machine Store;A1;NINGUEM SA"); }, "in.pdf",
       nullptr, "certificate_not_found", "TLitePDFException", "TLitePDFException"},
      {"wrong PFX password",
       [](const FailureCauses& t) { return "0;10;10;60;30;;PFX;" + t.pfxPath("ecnpj.pfx") + ";"; }, "in.pdf",
       "wrong-password", "wrong_password", "TLitePDFException", "TLitePDFException"},
      {"PFX file outside the folders",
       [](const FailureCauses&) { return std::string("0;10;10;60;30;;PFX;/etc/ssl/x.pfx;"); }, "in.pdf", "pfx-password",
       "pfx_unusable", "Exception", "Exception"},
      {"damaged document", [](const FailureCauses&) { return std::string(kStoreLine); }, "damaged.pdf", nullptr,
       "damaged_document", "TLitePDFException", "damaged_document"},
      {"expired certificate",
       [](const FailureCauses&) { return std::string("0;10;10;60;30;Local Machine Store;A1;EMPRESA VENCIDA"); },
       "in.pdf", nullptr, "expired_certificate", "TLitePDFException", "expired_certificate"},
      {"page that is no number",
       [](const FailureCauses&) { return std::string("x;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO"); },
       "in.pdf", nullptr, "bad_certificate_line", "EConvertError", "EConvertError"},
  };
  server_->start();
  const std::string serverFolder = server_->folder().string();
  // Counters on /metrics grow over the whole server run, so the expected value per cause is
  // accumulated across rows. With the six distinct causes here, each ends at 1.
  std::map<std::string, int> expectedCounts;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const FailureCase& c = cases[i];
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra;
    if (c.passwordFile != nullptr) extra = {"--pfx-password-file", file(c.passwordFile).string()};
    const RunResult r = runClient(signArguments(file(c.document), file("out.pdf"), {c.line(*this)}, extra));
    EXPECT_EQ(r.status, 1) << describe(r);
    // The client's message must not contain the server's folder or a /proc/self/fd path, whatever
    // the cause.
    EXPECT_EQ(r.err.find(serverFolder), std::string::npos) << "the message shows a server path: " << r.err;
    EXPECT_EQ(r.err.find("/proc/self/fd"), std::string::npos) << r.err;

    const std::vector<json> entries = jsonLines(readFile(folder_ / "audit.jsonl"));
    // Every call appends exactly one audit line, so after row i the file holds i+1 entries. The
    // ASSERT stops the loop once that count slips.
    ASSERT_EQ(entries.size(), i + 1);
    const json& entry = entries.back();
    EXPECT_EQ(entry["door"], "datasnap") << entry;
    EXPECT_EQ(entry["cause"], c.cause) << entry;
    EXPECT_EQ(entry["error_class"], c.errorClass) << entry;
    EXPECT_EQ(entry["outcome"], c.outcome) << entry;

    ++expectedCounts[c.cause];
    const std::string m = metrics();
    // The series is keyed by door, method and cause, for example cause="wrong_password" on the
    // datasnap door.
    EXPECT_EQ(
        seriesValue(m, std::string("zuzudid_calls_by_cause_total{door=\"datasnap\",method=\"AssinarPDF\",cause=\"") +
                           c.cause + "\"}"),
        expectedCounts[c.cause])
        << m;
    // One warning line per failure names the method, the client address, the door and the cause.
    EXPECT_NE(server_->output().find(std::string("AssinarPDF from 127.0.0.1 via datasnap failed: ") + c.cause),
              std::string::npos)
        << server_->output();
  }
  // The log names causes, never the passwords tried.
  EXPECT_EQ(server_->output().find("Tentativa-Falsa-5521"), std::string::npos);
}

}  // namespace
}  // namespace zuzudid::e2e
