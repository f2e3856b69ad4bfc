// Certificates as they expire, through the real server: a renewal imported beside the expired
// certificate signs at once, a line that only an expired (or not yet valid) certificate matches
// fails with a message that says what to do, and the administrator is told ahead of time by
// "zuzudid check", /health, /metrics, "zuzudid certs" and the log.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include <nlohmann/json.hpp>

#include "certstore/dated_certificates.h"
#include "certstore/testtoken.h"
#include "e2e/server_process.h"

namespace zuzudid::e2e {
namespace {

namespace ts = zuzudid::testsupport;
using nlohmann::json;

// The PIN of the SoftHSM2 token "A3 RENOVADO": SetUp writes it to the pin file, preparePki sets it
// on the token, and the first test checks it with validate-pin before the A3 case.
constexpr const char* kPin = "4455";

// Counts matches that may overlap, because each search restarts one byte past the last hit: "aa"
// occurs 3 times in "aaaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// "08/12/2026": a certificate date as the clients' users read it.
std::string localDate(std::time_t t) {
  // localtime_r converts in the local time zone, as the expected messages do, and does not share
  // static state the way localtime does.
  std::tm tm{};
  localtime_r(&t, &tm);
  // "dd/mm/yyyy" takes 10 characters plus the terminator, so 16 is enough for any four-digit year.
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%d/%m/%Y", &tm);
  return buffer;
}

// The serial of the certificate that made the last signature of a PDF, as OpenSSL reads it from
// the CMS value: the /Contents of the last /ByteRange, verified over the bytes it covers.
std::string signerSerial(const fs::path& pdf, const fs::path& scratch) {
  // The last /ByteRange is taken, so if an incremental update added a later signature, that
  // signature is the one checked.
  const std::string bytes = readFile(pdf);
  const auto at = bytes.rfind("/ByteRange");
  if (at == std::string::npos) return "no signature";
  // The 80 bytes after '[' hold the four numbers of "[a b c d]": the signed bytes are [a, a+b) and
  // [c, c+d), and the hex /Contents lies in the gap between them.
  std::istringstream range(bytes.substr(bytes.find('[', at) + 1, 80));
  std::size_t a = 0, b = 0, c = 0, d = 0;
  range >> a >> b >> c >> d;
  std::string der;
  // The gap is "<hex>", so the hex starts one byte after a+b and is two bytes shorter than the
  // gap: with a=0, b=100 and c=8294, it is the 8192 digits starting at offset 101.
  const std::string hex = bytes.substr(a + b + 1, c - (a + b) - 2);
  // Two hex digits make one byte; the loop condition drops a lone trailing digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  writeFile(scratch / "sig.der", der);
  // The two byte ranges joined are exactly the content the CMS signature covers.
  writeFile(scratch / "signed-bytes", bytes.substr(a, b) + bytes.substr(c, d));
  // -noverify skips the chain check, so a signature made with an expired certificate still
  // verifies; -signer writes the signing certificate to signer.pem for the serial lookup below.
  const RunResult verified =
      runProgram({"openssl", "cms", "-verify", "-inform", "DER", "-in", (scratch / "sig.der").string(), "-binary",
                  "-content", (scratch / "signed-bytes").string(), "-noverify", "-signer",
                  (scratch / "signer.pem").string(), "-out", "/dev/null"});
  // A failure comes back as text in place of a serial, so the EXPECT_EQ that compares serials
  // prints why.
  if (verified.status != 0) return "the CMS does not verify: " + verified.err;
  const RunResult serial =
      runProgram({"openssl", "x509", "-in", (scratch / "signer.pem").string(), "-noout", "-serial"});
  // "serial=5B02\n" becomes "5B02"; any other output is returned whole so that it shows up in the
  // failure.
  return serial.out.rfind("serial=", 0) == 0 ? serial.out.substr(7, serial.out.find('\n') - 7) : serial.out;
}

// Runs the server with dated certificates in its stores, a PFX folder, an audit file and a metrics
// endpoint on a free loopback port.
class Expiry : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // make writes its PFX files into this "pki" folder, so the PFX cases read them from a folder
    // the server accepts.
    server_->env()["ZUZUDID_PFX_FOLDERS"] = file("pki").string();
    server_->env()["ZUZUDID_AUDIT_FILE"] = (folder_ / "audit.jsonl").string();
    metricsPort_ = freeLoopbackPort();
    server_->env()["ZUZUDID_METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(metricsPort_);
    // "1234" is the password both for the imports and for the PFX signing lines, through
    // --pfx-password-file.
    writeFile(file("pfx-password"), "1234\n");
    writeFile(file("pin"), std::string(kPin) + "\n");
    writeFile(file("in.pdf"), makePdf(1));
  }

  // from and to are days relative to now, as the cases' dates show (an end of -5.5 is checked
  // against now minus 5.5 days); the subject is the company name plus ":12345678000195", as in the
  // metric's subject_cn.
  ts::DatedCertificate make(const std::string& name, const std::string& company, std::uint32_t serial, double from,
                            double to) {
    return ts::makeDatedCertificate(file("pki"), name, company + ":12345678000195", serial, from, to);
  }

  // store is "machine" or "user" and becomes the --machine or --user flag. The ASSERT only leaves
  // this helper, and result is filled only on success.
  void import(const std::string& store, const ts::DatedCertificate& c, RunResult* result = nullptr) {
    const RunResult r =
        server_->certs({"import", "--" + store, c.pfx.string(), "--password-file", file("pfx-password").string()});
    ASSERT_EQ(r.status, 0) << describe(r);
    if (result != nullptr) *result = r;
  }

  // One subject per case, each with the certificates of its story, in the machine store, the
  // user store with a SoftHSM2 token, and the PFX folder.
  void preparePki() {
    // Its stderr should carry the expiry warning that certs import prints.
    RunResult importedExpired;
    import("machine", make("alfa-vencido", "EMPRESA ALFA LTDA", 0x5A01, -400, -5.5), &importedExpired);
    EXPECT_NE(importedExpired.err.find("Warning: the certificate expired on "), std::string::npos)
        << describe(importedExpired);
    import("machine", make("beta-vencido", "EMPRESA BETA LTDA", 0x5B01, -400, -5.5));
    // The BETA renewal overlaps the expired 5B01 and ends 365.5 days from now.
    RunResult importedRenewal;
    import("machine", make("beta-renovado", "EMPRESA BETA LTDA", 0x5B02, -1, 365.5), &importedRenewal);
    EXPECT_EQ(importedRenewal.err, "") << "a valid certificate imports without a warning";
    import("machine", make("gama-futuro", "EMPRESA GAMA LTDA", 0x5C01, 5, 400));
    // An end 10.5 days away gives "10 days left" and an import warning.
    RunResult importedExpiring;
    import("machine", make("delta-dez-dias", "EMPRESA DELTA LTDA", 0x5D01, -355, 10.5), &importedExpiring);
    EXPECT_NE(importedExpiring.err.find("Warning: the certificate expires on "), std::string::npos)
        << describe(importedExpiring);
    import("user", make("epsilon-vencido", "EMPRESA EPSILON LTDA", 0x5E01, -400, -5.5));
    // Not imported into a store: its key and certificate go onto the SoftHSM2 token below, beside
    // the expired 5E01 in the user store.
    const ts::DatedCertificate onToken = make("epsilon-renovado", "EMPRESA EPSILON LTDA", 0x5E02, -1, 365.5);
    // ZETA and ETA exist only as PFX files in the pki folder, used by the PFX signing cases.
    make("zeta-vencido", "EMPRESA ZETA LTDA", 0x5F01, -400, -5.5);
    make("eta-renovado", "EMPRESA ETA LTDA", 0x6001, -1, 365.5);

    // Kept as a member so that the token folder stays in use for the whole test.
    tokens_ = std::make_unique<ts::SoftHsmTokens>(folder_ / "softhsm");
    tokens_->initToken("A3 RENOVADO", kPin);
    tokens_->importKeyFiles("A3 RENOVADO", kPin, onToken.keyPem, onToken.certDer, "01", "epsilon-renovado");
    server_->useSoftHsm(folder_ / "softhsm", ts::softhsmModule());
  }

  // curl prints the body, then a newline and the HTTP code; the last newline splits the two.
  std::string get(const std::string& path, int* status = nullptr) {
    const RunResult r =
        runProgram({"curl", "--silent", "--show-error", "--max-time", "20", "--output", "-", "--write-out",
                    "\n%{http_code}", "http://127.0.0.1:" + std::to_string(metricsPort_) + path});
    EXPECT_EQ(r.status, 0) << describe(r);
    const auto last = r.out.rfind('\n');
    if (status != nullptr) *status = std::stoi(r.out.substr(last + 1));
    return r.out.substr(0, last);
  }

  // The audit file holds one JSON object per line.
  std::vector<json> auditEntries() {
    std::vector<json> entries;
    for (const std::string& line : linesOf(readFile(folder_ / "audit.jsonl"))) entries.push_back(json::parse(line));
    return entries;
  }

  std::uint16_t metricsPort_ = 0;
  std::unique_ptr<ts::SoftHsmTokens> tokens_;
};

TEST_F(Expiry, TheValidCertificateSignsAndOnlyExpiredOnesFailWithWhatToDo) {
  preparePki();
  server_->start();
  // The token's PIN, as the family's programs give it before an A3 signature.
  const RunResult pin = runClient({"validate-pin", "5E02", "--pin-file", file("pin").string()});
  ASSERT_EQ(pin.status, 0) << describe(pin);

  // The path ends in "/" so each case appends a file name; the password field after it stays empty
  // and comes from --pfx-password-file.
  const std::string pfx = "0;10;70;60;90;;PFX;" + file("pki").string() + "/";
  const std::time_t now = std::time(nullptr);
  // These match the certificates' dates: ALFA and ZETA ended 5.5 days ago, and GAMA starts 5 days
  // from now.
  const std::time_t expiredEnd = now - static_cast<std::time_t>(5.5 * 86400);
  const std::time_t futureStart = now + 5 * 86400;
  const struct {
    std::string what, line;
    std::string serial;   // the certificate that signs, "" when the call fails
    std::string message;  // what the failure says after "Remote error: "
  } cases[] = {
      {"expired alone", "0;10;10;60;30;Local Machine Store;A1;EMPRESA ALFA", "",
       "O certificado \"EMPRESA ALFA LTDA\" venceu em " + localDate(expiredEnd) +
           ": importe o certificado renovado no servidor."},
      {"expired, then its renewal", "0;10;10;60;30;Local Machine Store;A1;EMPRESA BETA", "5B02", ""},
      {"not yet valid", "0;10;10;60;30;Local Machine Store;A1;EMPRESA GAMA", "",
       "O certificado \"EMPRESA GAMA LTDA\" só é válido a partir de " + localDate(futureStart) +
           ": confira a data do servidor ou aguarde o início da validade."},
      {"ten days left still signs", "0;10;10;60;30;Local Machine Store;A1;EMPRESA DELTA", "5D01", ""},
      {"expired in the folder, renewed on the token", "0;10;10;60;30;Current User Store;A3;EMPRESA EPSILON", "5E02",
       ""},
      {"expired PFX file", pfx + "zeta-vencido.pfx;", "",
       "O certificado \"EMPRESA ZETA LTDA\" venceu em " + localDate(expiredEnd) +
           ": importe o certificado renovado no servidor."},
      {"valid PFX file", pfx + "eta-renovado.pfx;", "6001", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file("out.pdf"));
    const RunResult r = runClient(signArguments(file("in.pdf"), file("out.pdf"), {c.line},
                                                {"--pfx-password-file", file("pfx-password").string()}));
    // A failing case must exit with status 1 and leave no output file.
    if (c.serial.empty()) {
      EXPECT_EQ(r.status, 1) << describe(r);
      EXPECT_NE(r.err.find("Remote error: " + c.message), std::string::npos) << describe(r);
      EXPECT_FALSE(fs::exists(file("out.pdf")));
      continue;
    }
    ASSERT_EQ(r.status, 0) << describe(r);
    // Reading the signer's serial shows which of two matching certificates signed, e.g. BETA must
    // use 5B02 rather than the expired 5B01.
    EXPECT_EQ(signerSerial(file("out.pdf"), folder_), c.serial);
    const PdfsigReport report = pdfsig(file("out.pdf"));
    ASSERT_EQ(report.signatures.size(), 1u) << report.output;
    EXPECT_TRUE(report.signatures[0].valid) << report.output;
    EXPECT_EQ(report.output.find("Certificate has Expired"), std::string::npos) << report.output;
  }

  // The audit trail names each certificate, its end of validity and why a call failed.
  std::vector<json> signing;
  // Only signing calls count; the validate-pin call before them has its own entry.
  for (const json& e : auditEntries())
    if (e["method"] == "AssinarPDF") signing.push_back(e);
  // One entry per case, in order, so entry i belongs to cases[i].
  ASSERT_EQ(signing.size(), std::size(cases));
  for (std::size_t i = 0; i < signing.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const json& line = signing[i]["certificates"][0];
    // The not-yet-valid GAMA case counts as "expired_certificate" too.
    EXPECT_EQ(signing[i]["outcome"], cases[i].serial.empty() ? "expired_certificate" : "success");
    EXPECT_TRUE(line.contains("not_after")) << line;
    if (!cases[i].serial.empty()) {
      EXPECT_EQ(line["serial"], cases[i].serial) << line;
    }
  }
  // Failed calls still name the certificate they refused: ALFA's 5A01 and ZETA's 5F01.
  EXPECT_EQ(signing[0]["certificates"][0]["serial"], "5A01");
  EXPECT_EQ(signing[5]["certificates"][0]["serial"], "5F01");
  EXPECT_EQ(server_->stop(), 0) << server_->output();
}

TEST_F(Expiry, AdministratorIsWarnedByCheckHealthMetricsCertsAndTheLog) {
  preparePki();
  // The check, as the account that runs it here, with the token's module.
  const passwd* account = ::getpwuid(::geteuid());
  ASSERT_NE(account, nullptr);
  // The check runs before the server starts, as the current account, with a free port of its own.
  const RunResult check = server_->runAnotherCopy({"check", "--account", account->pw_name},
                                                  {{"ZUZUDID_PORT", std::to_string(freeLoopbackPort())}});
  EXPECT_EQ(check.status, 0) << "warnings do not fail the check: " << describe(check);
  std::vector<std::string> warned;
  for (const std::string& l : linesOf(check.out))
    if (l.rfind("WARN  certificate validity: ", 0) == 0) warned.push_back(l);
  // Five warnings: 5A01 and 5B01 expired, 5C01 not yet valid, 5D01 expiring, and 5E01 expired in
  // the user store.
  ASSERT_EQ(warned.size(), 5u) << check.out;
  for (const char* serial : {"5A01", "5B01", "5C01", "5D01", "5E01"})
    EXPECT_NE(check.out.find("store: " + std::string(serial) + " "), std::string::npos) << serial << "\n" << check.out;
  EXPECT_EQ(check.out.find("5B02"), std::string::npos) << "the renewal is fine\n" << check.out;
  EXPECT_NE(check.out.find("WARN  certificate validity: machine store: 5D01 EMPRESA DELTA LTDA expires on "),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("(10 days left); fix: import the renewed certificate"), std::string::npos) << check.out;

  server_->start();
  int status = 0;
  const json health = json::parse(get("/health", &status));
  // Warnings leave the health endpoint at 200 and "ok".
  EXPECT_EQ(status, 200) << health;
  EXPECT_EQ(health["status"], "ok") << health;
  ASSERT_EQ(health["warnings"].size(), 5u) << health;
  EXPECT_EQ(health["warnings"][0].get<std::string>().rfind("machine store: 5A01 EMPRESA ALFA LTDA expired on ", 0), 0u)
      << health;

  // The gauge, read by the Prometheus project's own text parser.
  writeFile(file("metrics.txt"), get("/metrics"));
  const RunResult parsed =
      runProgram({"/usr/bin/python3", "-c",
                  "import sys\n"
                  "from prometheus_client.parser import text_string_to_metric_families\n"
                  "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                  "    if family.name == 'zuzudid_certificate_expiry_timestamp_seconds':\n"
                  "        print(family.type)\n"
                  "        for s in family.samples:\n"
                  "            print(s.labels['store'], s.labels['serial'], s.labels['subject_cn'], int(s.value))\n",
                  file("metrics.txt").string()});
  ASSERT_EQ(parsed.status, 0) << describe(parsed);
  const std::vector<std::string> samples = linesOf(parsed.out);
  // The machine store holds 5A01, 5B01, 5B02, 5C01 and 5D01, the user store 5E01, and the token
  // 5E02; the PFX folder adds nothing.
  ASSERT_EQ(samples.size(), 8u) << parsed.out;  // the type, then 5 machine, 1 user, 1 token certificate
  EXPECT_EQ(samples[0], "gauge");
  EXPECT_NE(parsed.out.find("machine 5B02 EMPRESA BETA LTDA:12345678000195 "), std::string::npos) << parsed.out;
  EXPECT_NE(parsed.out.find("user 5E01 EMPRESA EPSILON LTDA:12345678000195 "), std::string::npos) << parsed.out;
  EXPECT_NE(parsed.out.find("token 5E02 EMPRESA EPSILON LTDA:12345678000195 "), std::string::npos) << parsed.out;
  for (const std::string& sample : samples) {
    if (sample.find(" 5B02 ") == std::string::npos) continue;
    // The sample's last field is the gauge value, the expiry as Unix seconds.
    const long long seconds = std::stoll(sample.substr(sample.rfind(' ') + 1));
    const std::time_t expected = std::time(nullptr) + static_cast<std::time_t>(365.5 * 86400);
    // The 600 s margin covers the time between creating the certificate and reading the metric.
    EXPECT_LT(std::llabs(seconds - static_cast<long long>(expected)), 600) << sample;
  }

  // The log, at start: one warning per certificate that needs the administrator.
  const std::string log = server_->output();
  EXPECT_EQ(count(log, "certificate validity: "), 5u) << log;
  EXPECT_NE(log.find("certificate validity: user store: 5E01 EMPRESA EPSILON LTDA expired on "), std::string::npos)
      << log;
  // The server is stopped, and must exit with 0, before certs list and remove run.
  EXPECT_EQ(server_->stop(), 0) << server_->output();

  // The list marks them; the expired ones go, the others stay.
  RunResult list = server_->certs({"list", "--machine"});
  ASSERT_EQ(list.status, 0) << describe(list);
  EXPECT_EQ(list.out.rfind("store\tserial\tvalid to\tdays left\tstate\tkey\tsubject\n", 0), 0u) << list.out;
  EXPECT_NE(list.out.find("\nmachine\t5A01\t"), std::string::npos) << list.out;
  // Days left appear rounded down: an end 5.5 days ago shows -6, 10.5 days ahead shows 10, and
  // 365.5 days ahead shows 365.
  EXPECT_NE(list.out.find("\t-6\tEXPIRED\tsoftware\tCN=EMPRESA ALFA LTDA"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\t10\tEXPIRING\tsoftware\tCN=EMPRESA DELTA LTDA"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\tNOT-YET-VALID\tsoftware\tCN=EMPRESA GAMA LTDA"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\t365\tvalid\tsoftware\tCN=EMPRESA BETA LTDA"), std::string::npos) << list.out;

  const RunResult removed = server_->certs({"remove", "--expired"});
  ASSERT_EQ(removed.status, 0) << describe(removed);
  EXPECT_NE(removed.out.find("machine store: 5A01 EMPRESA ALFA LTDA expired on "), std::string::npos) << removed.out;
  // Three are removed across both stores: 5A01 and 5B01 from the machine store and 5E01 from the
  // user store; the not-yet-valid 5C01 stays.
  EXPECT_NE(removed.out.find("Removed 3 expired certificate(s)."), std::string::npos) << removed.out;
  // Without a store flag the list covers every store, so no EXPIRED row may remain anywhere.
  list = server_->certs({"list"});
  EXPECT_EQ(list.out.find("EXPIRED"), std::string::npos) << list.out;
  for (const char* kept : {"\t5B02\t", "\t5C01\t", "\t5D01\t"})
    EXPECT_NE(list.out.find(kept), std::string::npos) << list.out;
  // Status 2 is expected for the two conflicting arguments.
  EXPECT_EQ(server_->certs({"remove", "--expired", "5B02"}).status, 2) << "a serial and --expired exclude each other";
}

// Only the expired ALFA certificate is in the machine store, so the line can match nothing else.
TEST_F(Expiry, ASiteThatAllowsExpiredCertificatesSignsWithThemAndIsWarnedEachTime) {
  import("machine", make("alfa-vencido", "EMPRESA ALFA LTDA", 0x5A01, -400, -5.5));
  server_->env()["ZUZUDID_SIGN_WITH_EXPIRED_CERTIFICATES"] = "yes";
  server_->start();
  for (int call = 0; call < 2; ++call) {
    fs::remove(file("out.pdf"));
    const RunResult r = runClient(
        signArguments(file("in.pdf"), file("out.pdf"), {"0;10;10;60;30;Local Machine Store;A1;EMPRESA ALFA"}));
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(signerSerial(file("out.pdf"), folder_), "5A01");
  }
  // One warning per signing call, two calls in all, each naming the setting and the certificate.
  EXPECT_EQ(count(server_->output(),
                  "signing with a certificate outside its validity period "
                  "(SIGN_WITH_EXPIRED_CERTIFICATES): machine store: 5A01 EMPRESA ALFA LTDA expired"),
            2u)
      << server_->output();
  EXPECT_EQ(server_->stop(), 0) << server_->output();
}

}  // namespace
}  // namespace zuzudid::e2e
