// Two servers behind HAProxy (TCP mode for the signing port, health checks on each server's
// /health), as docs/scale-out.md sets them up, on loopback: clients sign without pause while one
// server is stopped with SIGTERM and later started again. Every call either succeeds or fails
// cleanly (status 1, a message, no output file) and is tried again; every document ends up
// signed and verified; the calls the stopped server had in flight finish.
#include <gtest/gtest.h>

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
constexpr int kClients = 3;
constexpr int kTriesPerDocument = 20;

std::size_t auditEntries(const fs::path& file) {
  return testcommon::fileExists(file) ? countOf(readFile(file), "\"method\":\"AssinarPDF\"") : 0;
}

RunResult signThrough(std::uint16_t port, const fs::path& in, const fs::path& out) {
  return runProgram({std::string(ZUZUDID_BIN_DIR) + "/zuzudid-client", "--port", std::to_string(port), "--timeout",
                     "60", "sign", in.string(), out.string(), "--name", "Contrato", "--line", kA1Line});
}

// A value of a series in a server's /metrics ("-1" when absent or unreachable).
double metric(std::uint16_t metricsPort, const std::string& series) {
  const RunResult r = runProgram(
      {"curl", "--silent", "--max-time", "10", "http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"});
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  return -1;
}

// One server of the pair: its own folder (temp/, SEQTMP.INI, stores), the same certificate.
struct Instance {
  std::unique_ptr<ServerProcess> process;
  std::uint16_t port = 0;
  std::uint16_t metricsPort = 0;
  fs::path audit;
};

class ScaleOut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (runProgram({"sh", "-c", "command -v haproxy"}).status != 0)
      GTEST_SKIP() << "haproxy is not installed (scripts/install-deps.sh test installs it)";
    folder_ = testcommon::scratchFolder();
    fs::create_directories(folder_ / "files");
    writeFile(folder_ / "files" / "password", "1234\n");
    for (const char* name : {"a", "b"}) {
      Instance i;
      i.process = std::make_unique<ServerProcess>(folder_ / name, ZUZUDID_BIN_DIR);
      i.port = freeLoopbackPort();
      i.metricsPort = freeLoopbackPort();
      i.audit = folder_ / (std::string(name) + "-audit.jsonl");
      i.process->keepPort(i.port);
      i.process->env()["ZUZUDID_METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(i.metricsPort);
      i.process->env()["ZUZUDID_AUDIT_FILE"] = i.audit.string();
      i.process->env()["ZUZUDID_SHUTDOWN_GRACE_SECONDS"] = "60";
      const RunResult imported =
          i.process->certs({"import", "--machine", (ts::testCertsFolder() / "ecnpj.pfx").string(), "--password-file",
                            (folder_ / "files" / "password").string()});
      ASSERT_EQ(imported.status, 0) << describe(imported);
      i.process->start();
      instances_.push_back(std::move(i));
    }
    balancerPort_ = freeLoopbackPort();
    writeFile(folder_ / "haproxy.cfg", haproxyConfig());
    const RunResult valid = runProgram({"haproxy", "-c", "-f", (folder_ / "haproxy.cfg").string()});
    ASSERT_EQ(valid.status, 0) << describe(valid);
    haproxy_ = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{"haproxy", "-db", "-f", (folder_ / "haproxy.cfg").string()}, folder_ / "haproxy.log");
  }

  void TearDown() override {
    if (haproxy_) haproxy_->stop();
    for (Instance& i : instances_) i.process->stop();
    if (!HasFailure() && !folder_.empty()) fs::remove_all(folder_);
  }

  // The configuration of docs/scale-out.md, on loopback.
  std::string haproxyConfig() const {
    std::string cfg =
        "global\n"
        "    maxconn 512\n"
        "defaults\n"
        "    mode tcp\n"
        "    timeout connect 2s\n"
        "    timeout client 10m\n"
        "    timeout server 10m\n"
        "    timeout check 2s\n"
        "    retries 3\n"
        "    option redispatch\n"
        "frontend zuzudid\n"
        "    bind 127.0.0.1:" +
        std::to_string(balancerPort_) +
        "\n"
        "    default_backend zuzudid\n"
        "backend zuzudid\n"
        "    balance leastconn\n"
        "    option httpchk\n"
        "    http-check send meth GET uri /health\n"
        "    http-check expect status 200\n"
        "    default-server inter 300ms fall 2 rise 2\n";
    for (std::size_t n = 0; n < instances_.size(); ++n)
      cfg += "    server zuzudid" + std::to_string(n + 1) + " 127.0.0.1:" + std::to_string(instances_[n].port) +
             " check port " + std::to_string(instances_[n].metricsPort) + "\n";
    return cfg;
  }

  fs::path folder_;
  std::vector<Instance> instances_;
  std::uint16_t balancerPort_ = 0;
  std::unique_ptr<BackgroundProgram> haproxy_;
};

// What the clients did: each document with its tries.
struct Document {
  fs::path out;
  std::vector<RunResult> failedTries;
  bool signedAtLast = false;
};

class Clients {
 public:
  Clients(std::uint16_t port, fs::path in, fs::path folder)
      : port_(port), in_(std::move(in)), folder_(std::move(folder)) {
    fs::create_directories(folder_);
    for (int c = 0; c < kClients; ++c) threads_.emplace_back([this, c] { run(c); });
  }
  ~Clients() { stop(); }

  std::size_t signedCount() {
    const std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Document& d : documents_) n += d.signedAtLast ? 1 : 0;
    return n;
  }
  std::vector<Document> stop() {
    stop_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    return documents_;
  }

 private:
  void run(int client) {
    for (int n = 0; !stop_; ++n) {
      Document d;
      d.out = folder_ / ("client" + std::to_string(client) + "-" + std::to_string(n) + ".pdf");
      for (int attempt = 0; attempt < kTriesPerDocument; ++attempt) {
        const RunResult r = signThrough(port_, in_, d.out);
        if (r.status == 0) {
          d.signedAtLast = true;
          break;
        }
        // A failed try must leave no document behind: kept only when signing succeeded.
        if (testcommon::fileExists(d.out)) d.failedTries.push_back({-2, "", "a failed try left " + d.out.string()});
        d.failedTries.push_back(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      const std::lock_guard lock(mutex_);
      documents_.push_back(std::move(d));
    }
  }

  std::uint16_t port_;
  fs::path in_, folder_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Document> documents_;
  std::vector<std::thread> threads_;
};

TEST_F(ScaleOut, ServerStoppedAndStartedAgainBehindHAProxyLosesNoDocument) {
  Instance& a = instances_[0];
  Instance& b = instances_[1];
  const fs::path in = folder_ / "files" / "in.pdf";
  writeFile(in, makePdf(1, 256 * 1024));
  // The balancer answers once it is up.
  ASSERT_TRUE(eventually([&] { return signThrough(balancerPort_, in, folder_ / "files" / "first.pdf").status == 0; },
                         std::chrono::seconds(60)))
      << haproxy_->output();

  Clients clients(balancerPort_, in, folder_ / "signed");
  // Both servers take calls.
  ASSERT_TRUE(
      eventually([&] { return auditEntries(a.audit) >= 2 && auditEntries(b.audit) >= 2; }, std::chrono::minutes(3)))
      << "a: " << auditEntries(a.audit) << ", b: " << auditEntries(b.audit);

  // A large call straight to the first server, in flight when it is told to stop: most of its
  // envelope has arrived (the other calls are a small part of what the server received).
  const fs::path large = folder_ / "files" / "large.pdf";
  writeFile(large, makePdf(2, 24 * 1024 * 1024, 7));
  const double receivedBefore = metric(a.metricsPort, "zuzudid_received_bytes_total");
  ASSERT_GE(receivedBefore, 0);
  RunResult inFlight;
  std::thread direct([&] { inFlight = signThrough(a.port, large, folder_ / "files" / "large-signed.pdf"); });
  const bool arriving = eventually(
      [&] { return metric(a.metricsPort, "zuzudid_received_bytes_total") >= receivedBefore + 20.0 * 1024 * 1024; },
      std::chrono::seconds(60));
  if (!arriving) direct.join();
  ASSERT_TRUE(arriving) << describe(inFlight);
  const std::size_t beforeStop = clients.signedCount();
  EXPECT_EQ(a.process->stop(), 0) << a.process->output();
  direct.join();
  ASSERT_EQ(inFlight.status, 0) << "the stopped server's call in flight finished: " << describe(inFlight);
  {
    const PdfsigReport report = pdfsig(folder_ / "files" / "large-signed.pdf");
    ASSERT_EQ(report.signatures.size(), 1u) << report.output;
    EXPECT_TRUE(report.signatures[0].valid && report.signatures[0].wholeDocument) << report.output;
  }

  // The other server carries on alone.
  ASSERT_TRUE(eventually([&] { return clients.signedCount() >= beforeStop + 2 * kClients; }, std::chrono::minutes(3)));

  // Started again with its own folder, it is back in the rotation.
  const std::size_t aBefore = auditEntries(a.audit);
  a.process->start();
  ASSERT_TRUE(eventually([&] { return auditEntries(a.audit) >= aBefore + 2; }, std::chrono::minutes(3)))
      << haproxy_->output();

  const std::vector<Document> documents = clients.stop();
  ASSERT_FALSE(documents.empty());
  std::size_t failedTries = 0;
  for (const Document& d : documents) {
    ASSERT_TRUE(d.signedAtLast) << d.out << " was never signed; last try: "
                                << (d.failedTries.empty() ? "none" : describe(d.failedTries.back()));
    for (const RunResult& failure : d.failedTries) {
      // A clean failure: the tool's failure status with a message, nothing half-written.
      EXPECT_EQ(failure.status, 1) << d.out << ": " << describe(failure);
      EXPECT_FALSE(failure.err.empty()) << d.out;
      ++failedTries;
    }
    const PdfsigReport report = pdfsig(d.out);
    ASSERT_EQ(report.signatures.size(), 1u) << d.out << "\n" << report.output;
    EXPECT_TRUE(report.signatures[0].valid) << d.out << "\n" << report.output;
    EXPECT_TRUE(report.signatures[0].wholeDocument) << d.out << "\n" << report.output;
    EXPECT_EQ(report.signatures[0].signerCommonName, "EMPRESA EXEMPLO LTDA:12345678000195") << report.output;
  }
  // Every call a server took was answered with a signed document: no call it began failed.
  for (const Instance& i : instances_) {
    const std::string audit = readFile(i.audit);
    EXPECT_EQ(countOf(audit, "\"outcome\":\"success\""), countOf(audit, "\"method\":\"AssinarPDF\"")) << audit;
    // What is each instance's own: its sequence file beside its executable.
    EXPECT_TRUE(testcommon::fileExists(i.process->bin() / "SEQTMP.INI")) << i.process->bin();
  }
  // The calls: one per try that succeeded through the balancer, the first and the direct one.
  EXPECT_EQ(auditEntries(a.audit) + auditEntries(b.audit), documents.size() + 2);
  RecordProperty("documents", static_cast<int>(documents.size()));
  RecordProperty("failed_tries", static_cast<int>(failedTries));
}

}  // namespace
}  // namespace zuzudid::e2e
