// SIGHUP to the real server process while clients sign without pause: a good change of
// zuzudid.conf is in force for the calls after it (signature profile, audit file, allowed
// networks), a bad one is refused with its reason and the previous settings stay, and no call —
// in flight or new — fails or yields a damaged document. Also the audit file rotated by
// logrotate with the rules the package installs.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "certstore/testtoken.h"
#include "e2e/server_process.h"

namespace zuzudid::e2e {
namespace {

namespace ts = zuzudid::testsupport;
using testcommon::eventually;

const std::string kA1Line = "0;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO LTDA";

std::size_t lineCount(const fs::path& file) { return testcommon::fileExists(file) ? countOf(readFile(file), "\n") : 0; }

class Reload : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    writeFile(file("password"), "1234\n");
    const RunResult imported = server_->certs({"import", "--machine", (ts::testCertsFolder() / "ecnpj.pfx").string(),
                                               "--password-file", file("password").string()});
    ASSERT_EQ(imported.status, 0) << describe(imported);
    // Documents of 1 MiB keep calls in flight most of the time.
    writeFile(file("in.pdf"), makePdf(1, 1 << 20));
  }

  // zuzudid.conf beside the server, replaced whole (as an editor saves it).
  void writeConf(const std::string& text) {
    const fs::path conf = server_->bin() / "zuzudid.conf";
    writeFile(conf.string() + ".new", "[zuzudid]\n" + text);
    fs::rename(conf.string() + ".new", conf);
  }

  // SIGHUP, then waits for the server's answer in its log: the line that says it reloaded or
  // why it did not. Returns the log written since.
  std::string reload() {
    const std::string before = server_->output();
    const std::size_t done = countOf(before, "settings reloaded: ") + countOf(before, "settings not reloaded");
    EXPECT_EQ(::kill(server_->pid(), SIGHUP), 0);
    EXPECT_TRUE(eventually([&] {
      const std::string log = server_->output();
      return countOf(log, "settings reloaded: ") + countOf(log, "settings not reloaded") > done;
    })) << server_->output();
    // The lines of one reload are written together; a moment lets the last of them land.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return server_->output().substr(before.size());
  }

  RunResult sign(const fs::path& out) { return runClient(signArguments(file("in.pdf"), out, {kA1Line})); }

  // pdfsig's view of one signed document: whole, valid, by the test company.
  static void expectSigned(const fs::path& out, const std::string& subFilter = "") {
    const PdfsigReport report = pdfsig(out);
    ASSERT_EQ(report.signatures.size(), 1u) << out << "\n" << report.output;
    EXPECT_TRUE(report.signatures[0].valid) << out << "\n" << report.output;
    EXPECT_TRUE(report.signatures[0].wholeDocument) << out << "\n" << report.output;
    if (!subFilter.empty()) {
      EXPECT_NE(report.output.find(subFilter), std::string::npos) << out << "\n" << report.output;
    }
  }
};

// Clients that sign one document after another until told to stop; every result is kept.
class Signers {
 public:
  Signers(std::function<RunResult(const fs::path&)> sign, fs::path folder, int clients)
      : sign_(std::move(sign)), folder_(std::move(folder)) {
    fs::create_directories(folder_);
    for (int c = 0; c < clients; ++c)
      threads_.emplace_back([this, c] {
        for (int n = 0; !stop_; ++n) {
          const fs::path out = folder_ / ("client" + std::to_string(c) + "-" + std::to_string(n) + ".pdf");
          const RunResult r = sign_(out);
          const std::lock_guard lock(mutex_);
          results_.push_back({out, r});
        }
      });
  }
  ~Signers() { stop(); }

  std::size_t done() {
    const std::lock_guard lock(mutex_);
    return results_.size();
  }
  std::vector<std::pair<fs::path, RunResult>> stop() {
    stop_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    return results_;
  }

 private:
  std::function<RunResult(const fs::path&)> sign_;
  fs::path folder_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<fs::path, RunResult>> results_;
  std::vector<std::thread> threads_;
};

TEST_F(Reload, GoodChangesServeNewCallsABadOneKeepsTheOldAndNoCallIsDisturbed) {
  const fs::path audit1 = folder_ / "audit-1.jsonl", audit2 = folder_ / "audit-2.jsonl";
  writeConf("AUDIT_FILE = " + audit1.string() + "\nSIGNATURE_PROFILE = pkcs7\n");
  server_->start();

  Signers signers([this](const fs::path& out) { return sign(out); }, folder_ / "signed", 2);
  ASSERT_TRUE(eventually([&] { return signers.done() >= 2; })) << server_->output();

  // A good change: the profile, the audit file, and a bound only a new start can change.
  writeConf("AUDIT_FILE = " + audit2.string() + "\nSIGNATURE_PROFILE = pades-b-b\nMAX_BUSY_CALLS = 3\n");
  const std::string good = reload();
  EXPECT_NE(good.find("settings reloaded: in force for new calls: SIGNATURE_PROFILE, AUDIT_FILE"), std::string::npos)
      << good;
  EXPECT_NE(good.find("MAX_BUSY_CALLS changed, which takes effect only when the service starts again"),
            std::string::npos)
      << good;
  const std::size_t inAudit1 = lineCount(audit1);
  EXPECT_GE(inAudit1, 2u);
  const RunResult afterGood = sign(file("after-good.pdf"));
  ASSERT_EQ(afterGood.status, 0) << describe(afterGood);
  expectSigned(file("after-good.pdf"), "ETSI.CAdES.detached");
  EXPECT_TRUE(eventually([&] { return lineCount(audit2) >= 1; })) << "the new audit file gets the new calls";

  // A bad change: refused with its reason; the settings in force stay.
  writeConf("AUDIT_FILE = " + (folder_ / "audit-3.jsonl").string() + "\nSIGNATURE_PROFILE = pades-b-z\n");
  const std::string bad = reload();
  EXPECT_NE(bad.find("settings not reloaded, the previous ones stay in force: "), std::string::npos) << bad;
  EXPECT_NE(bad.find("SIGNATURE_PROFILE"), std::string::npos) << bad;
  const std::size_t inAudit2 = lineCount(audit2);
  const RunResult afterBad = sign(file("after-bad.pdf"));
  ASSERT_EQ(afterBad.status, 0) << describe(afterBad);
  expectSigned(file("after-bad.pdf"), "ETSI.CAdES.detached");
  EXPECT_GT(lineCount(audit2), inAudit2);
  EXPECT_FALSE(testcommon::fileExists(folder_ / "audit-3.jsonl"));

  // Every call of the clients, those in flight at either reload included, signed whole.
  const auto results = signers.stop();
  EXPECT_GE(results.size(), 4u);
  for (const auto& [out, r] : results) {
    ASSERT_EQ(r.status, 0) << out << ": " << describe(r);
    expectSigned(out);
  }
  // Each call left its entry in one file or the other, never in both nor in none.
  EXPECT_EQ(lineCount(audit1) + lineCount(audit2), results.size() + 2);

  // The allowed networks follow a reload for the next connections.
  writeConf("ALLOWED_NETWORKS = 10.0.0.0/8\n");
  EXPECT_NE(reload().find("in force for new calls: ALLOWED_NETWORKS"), std::string::npos);
  const RunResult outside = runClient({"--timeout", "20", "list"});
  EXPECT_EQ(outside.status, 1) << describe(outside);
  writeConf("ALLOWED_NETWORKS = 127.0.0.0/8\n");
  reload();
  const RunResult inside = runClient({"--timeout", "20", "list"});
  EXPECT_EQ(inside.status, 0) << describe(inside);
  EXPECT_NE(inside.out.find("EMPRESA EXEMPLO LTDA"), std::string::npos) << inside.out;

  EXPECT_EQ(server_->stop(), 0) << server_->output();
}

TEST_F(Reload, TheAuditFileRotatedByLogrotateGoesOnInANewFile) {
  if (runProgram({"sh", "-c", "command -v logrotate"}).status != 0)
    GTEST_SKIP() << "logrotate is not installed (scripts/install-deps.sh test installs it)";
  fs::create_directories(folder_ / "log");
  const fs::path audit = folder_ / "log" / "audit.jsonl";
  server_->env()["ZUZUDID_AUDIT_FILE"] = audit.string();
  server_->start();
  ASSERT_EQ(sign(file("first.pdf")).status, 0);
  ASSERT_EQ(lineCount(audit), 1u);

  // The package's rules, pointed at this folder and run as this account.
  std::string rules = readFile(fs::path(ZUZUDID_SOURCE_DIR) / "packaging/logrotate/zuzudid");
  const std::string pattern = "/var/log/zuzudid/*.jsonl";
  ASSERT_NE(rules.find(pattern), std::string::npos) << rules;
  rules.replace(rules.find(pattern), pattern.size(), (folder_ / "log").string() + "/*.jsonl");
  const std::string su = "su zuzudid zuzudid";
  ASSERT_NE(rules.find(su), std::string::npos) << rules;
  const passwd* me = ::getpwuid(::geteuid());
  const group* myGroup = ::getgrgid(::getegid());
  ASSERT_TRUE(me != nullptr && myGroup != nullptr);
  rules.replace(rules.find(su), su.size(), std::string("su ") + me->pw_name + " " + myGroup->gr_name);
  writeFile(file("logrotate.conf"), rules);
  const RunResult rotated = runProgram({"timeout", "60", "logrotate", "--force", "--state",
                                        file("logrotate.state").string(), file("logrotate.conf").string()});
  ASSERT_EQ(rotated.status, 0) << describe(rotated);
  ASSERT_TRUE(testcommon::fileExists(folder_ / "log" / "audit.jsonl.1")) << describe(rotated);
  EXPECT_FALSE(testcommon::fileExists(audit)) << "nocreate: the server makes the next file";

  ASSERT_EQ(sign(file("second.pdf")).status, 0);
  EXPECT_EQ(lineCount(folder_ / "log" / "audit.jsonl.1"), 1u);
  ASSERT_EQ(lineCount(audit), 1u);
  EXPECT_NE(readFile(audit).find("\"outcome\":\"success\""), std::string::npos) << readFile(audit);
  EXPECT_EQ(server_->stop(), 0) << server_->output();
}

}  // namespace
}  // namespace zuzudid::e2e
