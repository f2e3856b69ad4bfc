// /health and /metrics of the real server on METRICS_ADDRESS, queried with curl as a monitoring
// system would (every request bounded by --max-time: a listener that does not answer fails
// the test, it never hangs it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "certstore/testtoken.h"
#include "e2e/server_process.h"

namespace zuzudid::e2e {
namespace {

namespace ts = zuzudid::testsupport;
using nlohmann::json;

// One HTTP reply as seen by curl. The status stays 0 and the strings stay empty when curl's output
// has no newline at all.
struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string contentType;
};

// Fixture that adds a metrics listener to the server under test. Both environment settings are
// written before any test calls server_->start(), so every start sees them.
class Status : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // The port is chosen here and reused by get() and by the raw sockets in the tests below.
    metricsPort_ = freeLoopbackPort();
    server_->env()["ZUZUDID_METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(metricsPort_);
    // Only this folder may hold PFX files, so a PFX path anywhere else, such as /etc/passwd in the
    // metrics test, is refused.
    server_->env()["ZUZUDID_PFX_FOLDERS"] = (folder_ / "files").string();
  }

  // Runs curl against the metrics port and splits its output. The write-out text starts with a
  // newline, so the body is everything before the last newline, and any newlines inside the body
  // survive. For example, "{...}\n200 application/json" gives status 200 and that content type. A
  // curl failure is only an EXPECT, so the caller still gets an answer with status 0 and can
  // report it.
  HttpAnswer get(const std::string& path) {
    const RunResult r =
        runProgram({"curl", "--silent", "--show-error", "--max-time", "20", "--output", "-", "--write-out",
                    "\n%{http_code} %{content_type}", "http://127.0.0.1:" + std::to_string(metricsPort_) + path});
    EXPECT_EQ(r.status, 0) << describe(r);
    HttpAnswer a;
    const auto last = r.out.rfind('\n');
    if (last == std::string::npos) return a;
    a.body = r.out.substr(0, last);
    std::istringstream tail(r.out.substr(last + 1));
    // Reads the numeric code. The content type follows after one space.
    tail >> a.status;
    // std::ws drops the separating space, and getline keeps the rest whole, including inner spaces
    // such as "text/plain; version=0.0.4; charset=utf-8". With no content type the string stays
    // empty.
    std::getline(tail >> std::ws, a.contentType);
    return a;
  }

  // Signs in.pdf into out.pdf through the real client. Each element of lines is one signing line
  // of the request.
  RunResult sign(const std::vector<std::string>& lines) {
    return runClient(signArguments(file("in.pdf"), file("out.pdf"), lines));
  }

  // The value of a series line "name{labels} value" (labels as written), or -1 when absent.
  static double value(const std::string& metrics, const std::string& series) {
    // The match needs series plus a space at the start of the line. A bare name like
    // "zuzudid_listening" therefore never matches a labelled line of the same metric. Since -1
    // means absent, a check against 0 also proves the series is exported while still zero.
    std::istringstream in(metrics);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    return -1;
  }

  // Filled in SetUp; zero until then.
  std::uint16_t metricsPort_ = 0;
};

TEST_F(Status, HealthIsOkAndNamesWhatBreaks) {
  server_->start();
  // Every check is on by default, so a fresh start must report each one true and an empty problems
  // array.
  const HttpAnswer healthy = get("/health");
  EXPECT_EQ(healthy.status, 200) << healthy.body;
  EXPECT_EQ(healthy.contentType, "application/json");
  const json report = json::parse(healthy.body);
  EXPECT_EQ(report["status"], "ok");
  for (const char* key : {"listening", "stores_readable", "pdf_library_loaded", "temp_writable"})
    EXPECT_EQ(report[key], true) << key << " " << healthy.body;
  EXPECT_EQ(report["problems"], json::array());

  // temp/ taken away: 503, and the answer says which.
  fs::remove_all(server_->temp());
  // The check runs at request time, so removing the folder is seen by the very next /health with
  // no restart.
  const HttpAnswer broken = get("/health");
  EXPECT_EQ(broken.status, 503) << broken.body;
  const json failing = json::parse(broken.body);
  EXPECT_EQ(failing["status"], "failing");
  EXPECT_EQ(failing["temp_writable"], false);
  EXPECT_EQ(failing["stores_readable"], true);
  ASSERT_EQ(failing["problems"].size(), 1u) << broken.body;
  EXPECT_NE(failing["problems"][0].get<std::string>().find("temp folder: " + server_->temp().string()),
            std::string::npos)
      << broken.body;

  // Recreating the folder brings 200 back straight away, without a restart.
  fs::create_directories(server_->temp());
  EXPECT_EQ(get("/health").status, 200);

  // A store folder that is a file cannot be read.
  fs::remove_all(folder_ / "server" / "machine");
  // The machine store path now exists but is a plain file, which counts as an unreadable store.
  writeFile(folder_ / "server" / "machine", "not a folder");
  const HttpAnswer noStore = get("/health");
  EXPECT_EQ(noStore.status, 503) << noStore.body;
  EXPECT_EQ(json::parse(noStore.body)["stores_readable"], false) << noStore.body;

  // Paths other than the served ones get 404 on the same listener.
  EXPECT_EQ(get("/nothing-here").status, 404);
}

TEST_F(Status, HealthCountsTokenCertificatesAndIsDegradedByAModuleThatDoesNotLoad) {
  ts::SoftHsmTokens tokens(folder_ / "softhsm");
  // The standard tokens hold two certificates between them, which both /health and the gauge must
  // count.
  tokens.addStandardTokens();
  server_->useSoftHsm(folder_ / "softhsm", ts::softhsmModule());
  server_->start();
  const HttpAnswer withTokens = get("/health");
  EXPECT_EQ(withTokens.status, 200) << withTokens.body;
  EXPECT_EQ(json::parse(withTokens.body)["token_certificates"], 2) << withTokens.body;
  // The metrics gauge must agree with the health report.
  EXPECT_EQ(value(get("/metrics").body, "zuzudid_token_certificates"), 2);
  // Stopped so that the module setting below takes effect at the next start.
  server_->stop();

  // Store and PFX certificates still sign without the module: degraded, not failing.
  server_->env()["ZUZUDID_PKCS11_MODULES"] = "/nao/existe/modulo.so";
  // A module path that does not exist only loses the token certificates; store and PFX signing
  // still work.
  server_->start();
  const HttpAnswer noModule = get("/health");
  EXPECT_EQ(noModule.status, 200) << noModule.body;
  const json degraded = json::parse(noModule.body);
  EXPECT_EQ(degraded["status"], "degraded") << noModule.body;
  EXPECT_EQ(degraded["token_modules_loaded"], false) << noModule.body;
  ASSERT_EQ(degraded["problems"].size(), 1u) << noModule.body;
  EXPECT_NE(degraded["problems"][0].get<std::string>().find("token modules: "), std::string::npos) << noModule.body;
  // The body must carry the exact failing module path, so an operator can see which module broke.
  EXPECT_NE(noModule.body.find("/nao/existe/modulo.so"), std::string::npos) << noModule.body;

  // With temp/ gone as well nothing can be signed: failing, naming both problems.
  fs::remove_all(server_->temp());
  // Failing outranks degraded: one missing temp folder is enough for 503, and both problems stay
  // listed.
  const HttpAnswer both = get("/health");
  EXPECT_EQ(both.status, 503) << both.body;
  EXPECT_EQ(json::parse(both.body)["status"], "failing") << both.body;
  EXPECT_EQ(json::parse(both.body)["problems"].size(), 2u) << both.body;
  // Puts the temp folder back, so the server is left in working order.
  fs::create_directories(server_->temp());
}

TEST_F(Status, HealthIsDegradedWhileTheAuditFileCannotBeWritten) {
  fs::create_directories(folder_ / "audit");
  server_->env()["ZUZUDID_AUDIT_FILE"] = (folder_ / "audit" / "audit.jsonl").string();
  writeFile(file("in.pdf"), makePdf(1));
  writeFile(file("password"), "1234\n");
  // Imports the test PFX into the machine store, so the "Local Machine Store;A1;EMPRESA EXEMPLO
  // LTDA" signing line can find its certificate.
  ASSERT_EQ(server_
                ->certs({"import", "--machine", (ts::testCertsFolder() / "ecnpj.pfx").string(), "--password-file",
                         file("password").string()})
                .status,
            0);
  server_->start();
  const HttpAnswer healthy = get("/health");
  EXPECT_EQ(healthy.status, 200) << healthy.body;
  EXPECT_EQ(json::parse(healthy.body)["status"], "ok") << healthy.body;
  EXPECT_EQ(json::parse(healthy.body)["audit_file_writable"], true) << healthy.body;

  // The folder gone: the next entry cannot reach the file; the call itself succeeds.
  fs::remove_all(folder_ / "audit");
  // The missing folder is reported as degraded even before any entry is written, and an audit
  // problem keeps the status at 200.
  const HttpAnswer folderGone = get("/health");
  EXPECT_EQ(folderGone.status, 200) << folderGone.body;
  EXPECT_EQ(json::parse(folderGone.body)["status"], "degraded") << folderGone.body;
  const RunResult signedAnyway = sign({"0;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO LTDA"});
  EXPECT_EQ(signedAnyway.status, 0) << describe(signedAnyway);
  const json report = json::parse(get("/health").body);
  EXPECT_EQ(report["status"], "degraded");
  EXPECT_EQ(report["audit_file_writable"], false);
  ASSERT_EQ(report["problems"].size(), 1u) << report.dump();
  const std::string problem = report["problems"][0].get<std::string>();
  // rfind(..., 0) == 0 means the problem starts with this prefix, which names the file that could
  // not be opened.
  EXPECT_EQ(problem.rfind("audit file: cannot open " + (folder_ / "audit" / "audit.jsonl").string(), 0), 0u) << problem;
  EXPECT_NE(problem.find("the entries still reach the system log"), std::string::npos) << problem;

  // Back again: the next entry reaches it, and the health is whole.
  fs::create_directories(folder_ / "audit");
  // With the folder back, the next signing reopens the file, and the health returns to ok.
  ASSERT_EQ(sign({"0;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO LTDA"}).status, 0);
  EXPECT_EQ(json::parse(get("/health").body)["status"], "ok");
  EXPECT_TRUE(fs::exists(folder_ / "audit" / "audit.jsonl"));
}

TEST_F(Status, MetricsCountCallsByMethodAndOutcomeInThePrometheusFormat) {
  writeFile(file("in.pdf"), makePdf(1));
  writeFile(file("password"), "1234\n");
  ASSERT_EQ(server_
                ->certs({"import", "--machine", (ts::testCertsFolder() / "ecnpj.pfx").string(), "--password-file",
                         file("password").string()})
                .status,
            0);
  // The same PFX import as in the audit test, so the first signing line below succeeds.
  server_->start();
  const std::string before = get("/metrics").body;
  // Read before any call, as the baseline for the connection count below.
  EXPECT_EQ(value(before, "zuzudid_listening"), 1) << before;
  // The histogram must already be exported at zero before the first call.
  EXPECT_EQ(value(before, "zuzudid_call_duration_seconds_count{method=\"AssinarPDF\"}"), 0) << before;

  const RunResult ok = sign({"0;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO"});
  ASSERT_EQ(ok.status, 0) << describe(ok);
  // A PFX file outside the allowed folders: refused (the caller sees the general class).
  const RunResult refused = sign({"0;10;10;60;30;;PFX;/etc/passwd;"});
  // The client exits with 1 when the server refuses the call.
  EXPECT_EQ(refused.status, 1) << describe(refused);

  const HttpAnswer answer = get("/metrics");
  EXPECT_EQ(answer.status, 200);
  // The content type of the Prometheus text exposition format, version 0.0.4.
  EXPECT_EQ(answer.contentType, "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = answer.body;
  // The refused call is counted under the outcome label "Exception", apart from successes.
  EXPECT_EQ(value(m, "zuzudid_calls_total{method=\"AssinarPDF\",outcome=\"success\"}"), 1) << m;
  EXPECT_EQ(value(m, "zuzudid_calls_total{method=\"AssinarPDF\",outcome=\"Exception\"}"), 1) << m;
  EXPECT_EQ(value(m, "zuzudid_call_duration_seconds_count{method=\"AssinarPDF\"}"), 2) << m;
  // The +Inf bucket holds every observation, so it must equal the count: two calls.
  EXPECT_EQ(value(m, "zuzudid_call_duration_seconds_bucket{method=\"AssinarPDF\",le=\"+Inf\"}"), 2) << m;
  EXPECT_GT(value(m, "zuzudid_call_duration_seconds_sum{method=\"AssinarPDF\"}"), 0) << m;
  // The byte counters must equal exactly one copy of in.pdf coming in and one copy of out.pdf
  // going out.
  EXPECT_EQ(value(m, "zuzudid_document_bytes_total{direction=\"in\"}"),
            static_cast<double>(readFile(file("in.pdf")).size()))
      << m;
  EXPECT_EQ(value(m, "zuzudid_document_bytes_total{direction=\"out\"}"),
            static_cast<double>(readFile(file("out.pdf")).size()))
      << m;
  EXPECT_GT(value(m, "zuzudid_received_bytes_total"), 0) << m;
  EXPECT_GT(value(m, "zuzudid_sent_bytes_total"), 0) << m;
  // Between the two reads the accepted-connection counter grows by exactly 2, one for each signing
  // call.
  EXPECT_EQ(value(m, "zuzudid_connections_total{result=\"accepted\"}"),
            2 + value(before, "zuzudid_connections_total{result=\"accepted\"}"))
      << m;
  EXPECT_EQ(value(m, "zuzudid_busy_threads"), 0) << m;
  EXPECT_GE(value(m, "zuzudid_connection_threads"), 1) << m;
  EXPECT_GE(value(m, "zuzudid_connections_open"), 0) << m;

  // Every line is a comment of its series or "name{labels} number"; every series has its TYPE.
  const std::regex sample(R"(^([a-z_]+)(\{[a-zA-Z_]+="[^"]*"(,[a-zA-Z_]+="[^"]*")*\})? [0-9.e+-]+$)");
  const std::regex comment(R"(^# (HELP|TYPE) ([a-z_]+) .+$)");
  // TYPE lines are collected while reading, so a series whose TYPE comes only after its samples
  // also fails.
  std::set<std::string> typed;
  std::istringstream lines(m);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, comment)) {
      if (match[1] == "TYPE") typed.insert(match[2]);
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, match, sample)) << line;
    std::string name = match[1];
    // Histogram samples carry _bucket, _sum or _count after the typed name. A suffix is cut only
    // when the full name has no TYPE. For example, zuzudid_call_duration_seconds_bucket is checked
    // against zuzudid_call_duration_seconds.
    for (const char* suffix : {"_bucket", "_sum", "_count"})
      if (!typed.count(name) && name.size() > std::strlen(suffix) && name.ends_with(suffix))
        name.resize(name.size() - std::strlen(suffix));
    EXPECT_TRUE(typed.count(name)) << line;
  }
}

TEST_F(Status, PeersOutsideTheAllowedNetworksAreRefused) {
  server_->env()["ZUZUDID_ALLOWED_NETWORKS"] = "10.0.0.0/8";
  server_->start();
  const HttpAnswer answer = get("/health");
  EXPECT_EQ(answer.status, 403) << answer.body;
  // The refusal must not leak any of the health report.
  EXPECT_EQ(answer.body.find("status"), std::string::npos) << answer.body;
}

// 300 sockets that never send a byte, from ten addresses (the monitor's among them), and two
// clients that send a request one byte every half second: /health, polled as a monitor does
// (curl --max-time 2), answers every time, and the slow clients are cut off.
TEST_F(Status, HealthAnswersWhileIdleAndSlowClientsHoldConnections) {
  server_->start();
  std::vector<support::FileDescriptor> idle;
  const char* idleFrom[] = {"127.0.0.1",  "127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13",
                            "127.0.0.14", "127.0.0.15", "127.0.0.16", "127.0.0.17", "127.0.0.18"};
  // Thirty idle sockets come from each of the ten source addresses in turn, so thirty of them
  // share the address that curl polls from.
  for (int i = 0; i < 300; ++i) idle.push_back(connectFrom(idleFrom[i % 10], metricsPort_));

  // Set once polling ends. It stops the dripping loops early.
  std::atomic<bool> done{false};
  std::vector<std::thread> drippers;
  // Counts the slow clients the server dropped. Both must end up here.
  std::atomic<int> cutOff{0};
  for (const char* from : {"127.0.0.20", "127.0.0.21"})
    drippers.emplace_back([&, from] {
      const support::FileDescriptor s = connectFrom(from, metricsPort_);
      // The request never ends with the blank line that completes the headers, so it stays
      // unfinished. At 145 bytes and one byte per 500 ms it would take about 72 s to send.
      const std::string request = "GET /health HTTP/1.1\r\nHost: monitor\r\nX-Slow: " + std::string(100, 'x');
      for (std::size_t i = 0; i < request.size() && !done; ++i) {
        // A failed send means the server already closed or reset the connection. MSG_NOSIGNAL
        // keeps a write to a closed socket from raising SIGPIPE in the test process.
        if (::send(s.get(), &request[i], 1, MSG_NOSIGNAL) != 1) {
          ++cutOff;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      // The last bytes may not have told yet: the server's close reads as the end (or a reset).
      const timeval wait{2, 0};
      ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char byte;
      // The receive timeout of two seconds set just above bounds this wait.
      const ssize_t n = ::recv(s.get(), &byte, 1, 0);
      // A return of 0 (orderly close) or any error other than a timeout (such as a reset) counts
      // as cut off. A timeout means the connection is still held open.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++cutOff;
    });

  // Polls over more than the time a request may take: before and after the slow ones are cut.
  int answered = 0;
  // Sixteen polls with a 400 ms pause after each last at least 6.4 s. The time curl takes is
  // added, up to two seconds per poll.
  for (int poll = 0; poll < 16; ++poll) {
    SCOPED_TRACE(poll);
    const RunResult r =
        runProgram({"curl", "--silent", "--show-error", "--max-time", "2", "--output", "/dev/null", "--write-out",
                    "%{http_code}", "http://127.0.0.1:" + std::to_string(metricsPort_) + "/health"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "200") << describe(r);
    // Counts only polls where curl succeeded and the code was 200, so the final check covers every
    // poll.
    answered += r.status == 0 && r.out == "200";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  // Releases any dripper still sending, so it moves on to its final recv.
  done = true;
  for (auto& t : drippers) t.join();
  EXPECT_EQ(answered, 16);
  EXPECT_EQ(cutOff.load(), 2);  // their requests had 50 s of bytes left
}

TEST_F(Status, AMetricsAddressInUseStopsTheStart) {
  // The port taken by a listener of another program.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(metricsPort_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The signing port is fresh, so only the metrics address can collide.
  const RunResult r = server_->runAnotherCopy({}, {{"ZUZUDID_PORT", std::to_string(freeLoopbackPort())}});
  ::close(fd);
  EXPECT_EQ(r.status, 1) << describe(r);
  // The startup error must name the setting behind the collision.
  EXPECT_NE(r.err.find("METRICS_ADDRESS"), std::string::npos) << describe(r);
}

}  // namespace
}  // namespace zuzudid::e2e
