// What watches the remote calls: the call metrics (counted from many threads at once, written in
// the Prometheus text format), the audit entry (JSON line, journal fields, message) and the
// audit trail's file, and the published methods reporting to both.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "certificates/core/password_codec.h"
#include "certificates/store/certstore.h"
#include "common/test_common.h"
#include "datasnap/methods.h"
#include "remote/audit_record.h"
#include "remote/audit_trail.h"
#include "remote/call_metrics.h"
#include "remote/publish.h"
#include "settings/settings.h"
#include "support/log.h"

namespace fs = std::filesystem;
using namespace zuzudid::remote;
using nlohmann::json;
using zuzudid::testcommon::linesOf;

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, because the
// stream then yields nothing.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Compares whole lines, so a metric only matches with its exact labels and value, never as the
// prefix of a longer line.
bool hasLine(const std::string& text, const std::string& line) {
  for (const auto& l : linesOf(text))
    if (l == line) return true;
  return false;
}

// Fixed record used throughout: a store certificate with serial and subject, a PFX certificate
// with only its file, and the document's size and digest before and after. Tests change only the
// client port to tell entries apart.
AuditRecord signingRecord() {
  AuditRecord r;
  // The time is given in milliseconds since the epoch; the JSON test expects it back in UTC to the
  // millisecond.
  r.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765645340123));
  r.method = "AssinarPDF";
  r.clientAddress = "10.0.0.5";
  r.clientPort = 51234;
  r.duration = std::chrono::microseconds(1500);
  r.outcome = "success";
  r.facts.sha256Before = std::string(64, 'a');
  r.facts.sizeBefore = 1000;
  r.facts.sha256After = std::string(64, 'b');
  r.facts.sizeAfter = 1200;
  r.facts.certificates.push_back({"machine", "A1", "41C2A0B1D3E4F501", "EMPRESA EXEMPLO LTDA:12345678000195", ""});
  r.facts.certificates.push_back({"", "PFX", "", "", "C:\\Certificados\\empresa.pfx"});
  return r;
}

// ---------------------------------------------------------------------------------------------
// Call metrics

TEST(CallMetrics, CountsEveryCallOfManyThreadsByMethodAndOutcome) {
  // Eight threads make 1000 calls each, and thread t records under method t % 2 while cycling
  // through four outcomes, so each method gets 4 threads × 250 = 1000 calls per outcome and 4000
  // in all. A lost update would show as a smaller count.
  CallMetrics metrics({"AssinarPDF", "ValidarSenhaCertificado"});
  const char* outcomes[] = {"success", "TLitePDFException", "EConvertError", "rejected"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i)
        metrics.record(static_cast<std::size_t>(t % 2), outcomes[i % 4], std::chrono::milliseconds(i % 3));
    });
  for (auto& t : threads) t.join();
  for (std::size_t method = 0; method < 2; ++method)
    for (const char* outcome : outcomes) EXPECT_EQ(metrics.calls(method, outcome), 1000u) << method << outcome;
  // An outcome that was never recorded reads as zero.
  EXPECT_EQ(metrics.calls(0, "Exception"), 0u);
  const std::string text = metrics.prometheusText();
  EXPECT_TRUE(hasLine(text, "zuzudid_call_duration_seconds_count{method=\"AssinarPDF\"} 4000")) << text;
  EXPECT_TRUE(hasLine(text, "zuzudid_calls_total{method=\"ValidarSenhaCertificado\",outcome=\"rejected\"} 1000"))
      << text;
}

// The buckets are cumulative and their bounds inclusive, so 5 ms counts under le="0.005". The sum
// is 0.003 + 0.005 + 0.7 + 400 = 400.708 seconds, and the call for method index 5, unknown to this
// one-method table, changes nothing.
TEST(CallMetrics, DurationsFallIntoCumulativeBuckets) {
  CallMetrics metrics({"AssinarPDF"});
  metrics.record(0, "success", std::chrono::milliseconds(3));    // <= 0.005
  metrics.record(0, "success", std::chrono::milliseconds(5));    // <= 0.005 (bounds include)
  metrics.record(0, "success", std::chrono::milliseconds(700));  // <= 1
  metrics.record(0, "Exception", std::chrono::seconds(400));     // above every bound
  metrics.record(5, "success", std::chrono::seconds(1));         // unknown method: ignored
  const std::string t = metrics.prometheusText();
  struct Bucket {
    const char* le;
    int count;
  } buckets[] = {{"0.005", 2}, {"0.01", 2}, {"0.5", 2}, {"1", 3}, {"300", 3}, {"+Inf", 4}};
  for (const Bucket& b : buckets)
    EXPECT_TRUE(hasLine(t, std::string("zuzudid_call_duration_seconds_bucket{method=\"AssinarPDF\",le=\"") + b.le +
                               "\"} " + std::to_string(b.count)))
        << b.le << "\n"
        << t;
  EXPECT_TRUE(hasLine(t, "zuzudid_call_duration_seconds_sum{method=\"AssinarPDF\"} 400.708")) << t;
  EXPECT_TRUE(hasLine(t, "zuzudid_call_duration_seconds_count{method=\"AssinarPDF\"} 4")) << t;
}

TEST(CallMetrics, RunningCallsAndDocumentBytes) {
  CallMetrics metrics({"AssinarPDF"});
  {
    // Each live Running guard adds one to running(), which is shown as the busy-threads gauge;
    // leaving the block brings it back to 0.
    const CallMetrics::Running one(&metrics);
    const CallMetrics::Running two(&metrics);
    EXPECT_EQ(metrics.running(), 2);
    EXPECT_TRUE(hasLine(metrics.prometheusText(), "zuzudid_busy_threads 2"));
  }
  EXPECT_EQ(metrics.running(), 0);
  // The in and out totals add up separately: 100 + 1 = 101 and 150 + 2 = 152.
  metrics.addDocumentBytes(100, 150);
  metrics.addDocumentBytes(1, 2);
  const std::string t = metrics.prometheusText();
  EXPECT_TRUE(hasLine(t, "zuzudid_document_bytes_total{direction=\"in\"} 101")) << t;
  EXPECT_TRUE(hasLine(t, "zuzudid_document_bytes_total{direction=\"out\"} 152")) << t;
}

TEST(CallMetrics, LabelValuesAreEscaped) {
  EXPECT_EQ(prometheusLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  CallMetrics metrics({"AssinarPDF"});
  // An outcome not named in advance is still counted, with its label text escaped.
  metrics.record(0, "odd\"name", std::chrono::milliseconds(1));
  EXPECT_TRUE(
      hasLine(metrics.prometheusText(), "zuzudid_calls_total{method=\"AssinarPDF\",outcome=\"odd\\\"name\"} 1"));
}

// ---------------------------------------------------------------------------------------------
// Audit entry

TEST(AuditRecord, PeerSplitsIntoAddressAndPort) {
  // Bracketed IPv6 addresses lose their brackets, and a missing or non-numeric port gives port 0
  // while the address is kept.
  struct Case {
    const char* peer;
    const char* address;
    unsigned port;
  } cases[] = {{"10.0.0.5:51234", "10.0.0.5", 51234},
               {"[fd00::5]:443", "fd00::5", 443},
               {"[::1]:19541", "::1", 19541},
               {"sem-porta", "sem-porta", 0},
               {"10.0.0.5:abc", "10.0.0.5", 0}};
  for (const Case& c : cases) {
    const auto [address, port] = splitPeer(c.peer);
    EXPECT_EQ(address, c.address) << c.peer;
    EXPECT_EQ(port, c.port) << c.peer;
  }
}

TEST(AuditRecord, JsonLineHoldsTheCallsFacts) {
  // The entry must hold no line break, since the audit file keeps one entry per line.
  const std::string line = auditJson(signingRecord());
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const json j = json::parse(line);
  EXPECT_EQ(j["time"], "2025-12-13T17:02:20.123Z");
  EXPECT_EQ(j["method"], "AssinarPDF");
  EXPECT_EQ(j["client_address"], "10.0.0.5");
  EXPECT_EQ(j["client_port"], 51234);
  EXPECT_EQ(j["outcome"], "success");
  // 1500 µs is written as 1.5 milliseconds, a fractional number.
  EXPECT_DOUBLE_EQ(j["duration_ms"].get<double>(), 1.5);
  // The fields of a certificate object depend on its kind: a store certificate carries store,
  // serial and subject_cn, and a PFX one only pfx_file.
  EXPECT_EQ(j["certificates"], json::parse(R"([{"kind":"A1","store":"machine","serial":"41C2A0B1D3E4F501",)"
                                           R"("subject_cn":"EMPRESA EXEMPLO LTDA:12345678000195"},)"
                                           R"({"kind":"PFX","pfx_file":"C:\\Certificados\\empresa.pfx"}])"));
  EXPECT_EQ(j["sha256_before"], std::string(64, 'a'));
  EXPECT_EQ(j["size_after"], 1200);
}

// A path whose bytes are not valid UTF-8 still yields JSON that parses; only the valid prefix is
// compared, since how the other bytes are rendered is left open.
TEST(AuditRecord, ClientTextThatIsNotUtf8StillMakesAnEntry) {
  AuditRecord r = signingRecord();
  r.facts.certificates[1].pfxFile = "C:\\Certificados\\empresa\xe7\xe3o.pfx";  // Windows-1252 bytes
  const json j = json::parse(auditJson(r));
  EXPECT_EQ(j["certificates"][1]["pfx_file"].get<std::string>().rfind("C:\\Certificados\\empresa", 0), 0u);
}

// The message gives the method, peer, outcome, duration to three decimals, each certificate, and
// both sizes and digests. Journal fields can repeat once per certificate, so their values are
// gathered into a list per name.
TEST(AuditRecord, MessageAndJournalFields) {
  const AuditRecord r = signingRecord();
  EXPECT_EQ(auditMessage(r),
            "AssinarPDF from 10.0.0.5 port 51234: success in 1.500 ms; A1 machine serial 41C2A0B1D3E4F501 "
            "CN=EMPRESA EXEMPLO LTDA:12345678000195, PFX C:\\Certificados\\empresa.pfx; document 1000 bytes sha256 " +
                std::string(64, 'a') + " -> 1200 bytes sha256 " + std::string(64, 'b'));
  const auto fields = auditJournalFields(r);
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [name, value] : fields) byName[name].push_back(value);
  EXPECT_EQ(byName["MESSAGE_ID"], std::vector<std::string>{kAuditMessageId});
  EXPECT_EQ(byName["ZUZUDID_CLIENT_PORT"], std::vector<std::string>{"51234"});
  // Per-certificate fields appear once for each certificate, in order, with an empty value where
  // that certificate has none, such as the PFX serial.
  EXPECT_EQ(byName["ZUZUDID_CERT_KIND"], (std::vector<std::string>{"A1", "PFX"}));
  EXPECT_EQ(byName["ZUZUDID_CERT_SERIAL"], (std::vector<std::string>{"41C2A0B1D3E4F501", ""}));
  EXPECT_EQ(byName["ZUZUDID_SHA256_AFTER"], std::vector<std::string>{std::string(64, 'b')});
  // Journal field names may hold only uppercase letters, digits and '_' and must not start with
  // '_', a form the journal keeps for the fields it adds itself.
  for (const auto& [name, value] : fields) {
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"), std::string::npos) << name;
    EXPECT_NE(name[0], '_') << name;
  }
}

// ---------------------------------------------------------------------------------------------
// Audit trail

class AuditFile : public ::testing::Test {
 protected:
  // The folder name carries the process id and is emptied first, so leftovers of an earlier run
  // never count.
  void SetUp() override {
    dir_ = fs::path(ZUZUDID_TEST_WORK) / ("audit-file-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A failed test keeps its folder for inspection.
    if (!HasFailure()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

// Under a umask of 077 the file still ends up with mode 0640, and 8 threads × 25 writes give
// exactly 200 whole lines, 25 for each client port.
TEST_F(AuditFile, EntriesOfConcurrentCallsAreWholeLinesInAFileOfMode0640) {
  // A umask of 077 would remove group read from a newly created file, so the 0640 found below
  // shows the trail sets the mode itself.
  const mode_t previous = ::umask(077);  // the unit's umask
  AuditTrail trail(dir_ / "audit.jsonl", AuditTrail::System::None);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      AuditRecord r = signingRecord();
      r.clientPort = static_cast<unsigned>(t);
      for (int i = 0; i < 25; ++i) trail.write(r);
    });
  for (auto& t : threads) t.join();
  ::umask(previous);

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "audit.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const auto lines = linesOf(contentOf(dir_ / "audit.jsonl"));
  ASSERT_EQ(lines.size(), 200u);
  std::map<unsigned, int> perThread;
  // json::parse throws on a torn or interleaved line, so this loop also checks that every line is
  // whole.
  for (const auto& line : lines) ++perThread[json::parse(line)["client_port"].get<unsigned>()];
  for (unsigned t = 0; t < 8; ++t) EXPECT_EQ(perThread[t], 25) << t;
}

// The trail appends after existing content; after the file is renamed away, the next write creates
// a new file at the original path, leaving the renamed copy at two lines.
TEST_F(AuditFile, AppendsToWhatIsThereAndFollowsARotation) {
  std::ofstream(dir_ / "audit.jsonl") << "{\"earlier\":true}\n";
  AuditTrail trail(dir_ / "audit.jsonl", AuditTrail::System::None);
  trail.write(signingRecord());
  fs::rename(dir_ / "audit.jsonl", dir_ / "audit.jsonl.1");
  trail.write(signingRecord());
  EXPECT_EQ(linesOf(contentOf(dir_ / "audit.jsonl.1")).size(), 2u);
  EXPECT_EQ(linesOf(contentOf(dir_ / "audit.jsonl")).size(), 1u);
}

// When the audit path is a symbolic link, nothing is written to its target, and opening the file
// fails with one logged error naming AUDIT_FILE.
TEST_F(AuditFile, ALinkInItsPlaceIsNotFollowed) {
  std::ofstream(dir_ / "elsewhere") << "";
  fs::create_symlink(dir_ / "elsewhere", dir_ / "audit.jsonl");
  const zuzudid::support::ScopedLogCapture log;
  AuditTrail trail(dir_ / "audit.jsonl", AuditTrail::System::None);
  trail.write(signingRecord());
  EXPECT_EQ(contentOf(dir_ / "elsewhere"), "");
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_NE(log.entries()[0].text.find("audit file (AUDIT_FILE): cannot open"), std::string::npos)
      << log.entries()[0].text;
}

TEST_F(AuditFile, WithoutAJournalTheEntryIsOneSyslogLine) {
  const zuzudid::support::ScopedLogCapture log;
  // An empty path means no file; with Syslog, each entry becomes one log line made of "audit: "
  // followed by the entry's message.
  AuditTrail trail({}, AuditTrail::System::Syslog);
  trail.write(signingRecord());
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].text, "audit: " + auditMessage(signingRecord()));
}

// Entries to check: each names itself by its client port. true when every line of the audit
// files in dir is a whole entry, with the ports of those found; the text of every file ends
// with a line break.
bool wholeEntries(const fs::path& dir, std::multiset<unsigned>& ports, std::string& problem) {
  for (const auto& f : fs::directory_iterator(dir)) {
    if (f.path().filename().string().rfind("audit.jsonl", 0) != 0) continue;
    const std::string text = contentOf(f.path());
    if (!text.empty() && text.back() != '\n') {
      problem = f.path().string() + " ends in a torn line: " + text.substr(text.rfind('\n') + 1);
      return false;
    }
    for (const auto& line : linesOf(text)) {
      // Parsing without exceptions returns a discarded value for a torn line, so it can be
      // reported instead of ending the test.
      const json entry = json::parse(line, nullptr, false);
      if (entry.is_discarded()) {
        problem = f.path().string() + " holds a torn line: " + line;
        return false;
      }
      ports.insert(entry["client_port"].get<unsigned>());
    }
  }
  return true;
}

// Every entry in the system log's path, whatever happened to the file.
void expectEveryEntryLogged(const zuzudid::support::ScopedLogCapture& log, unsigned count) {
  std::set<std::string> logged;
  for (const auto& e : log.entries()) logged.insert(e.text);
  for (unsigned port = 0; port < count; ++port) {
    AuditRecord r = signingRecord();
    r.clientPort = port;
    EXPECT_TRUE(logged.count("audit: " + auditMessage(r))) << "entry " << port << " is not in the log";
  }
}

// A file that can take no more: a write cut short mid-line. Filled two ways: a small tmpfs
// (needs root to mount one) and a file size limit.
TEST_F(AuditFile, AWriteCutShortLeavesNoTornLineAndTheEntryInTheLog) {
  // The test runs once for each of two ways of filling the file.
  struct Limit {
    const char* what;
    bool tmpfs;
  };
  for (const Limit& limit : {Limit{"a full tmpfs", true}, Limit{"a file size limit", false}}) {
    SCOPED_TRACE(limit.what);
    const fs::path where = dir_ / (limit.tmpfs ? "tmpfs" : "plain");
    fs::create_directories(where);
    // Mounting a 16 KiB tmpfs needs root; when the mount is not possible, that case is reported as
    // skipped and the loop moves on to the size limit.
    if (limit.tmpfs && (::geteuid() != 0 || ::mount("audit-test", where.c_str(), "tmpfs", 0, "size=16k") != 0)) {
      std::cout << "[ skipped  ] a full tmpfs: cannot mount one here (" << (::geteuid() != 0 ? "not root" : "mount")
                << ")\n";
      continue;
    }
    const zuzudid::support::ScopedLogCapture log;
    AuditTrail trail(where / "audit.jsonl", AuditTrail::System::Syslog);
    // At about 500 bytes each, 80 entries exceed both the 16 KiB tmpfs and the 10000-byte size
    // limit, so the writes must start failing partway.
    constexpr unsigned kEntries = 80;  // about 40 KB of entries
    {
      rlimit previous{};
      ::getrlimit(RLIMIT_FSIZE, &previous);
      // Going past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; with the signal
      // ignored, the write fails with an error instead.
      const auto previousSignal = ::signal(SIGXFSZ, SIG_IGN);
      if (!limit.tmpfs) {
        rlimit small = previous;
        // Only the soft limit is lowered, so it can be raised back to its previous value
        // afterwards.
        small.rlim_cur = 10000;
        ::setrlimit(RLIMIT_FSIZE, &small);
      }
      for (unsigned port = 0; port < kEntries; ++port) {
        AuditRecord r = signingRecord();
        r.clientPort = port;
        trail.write(r);
      }
      ::setrlimit(RLIMIT_FSIZE, &previous);
      ::signal(SIGXFSZ, previousSignal);
    }
    std::multiset<unsigned> ports;
    std::string problem;
    // A write cut short mid-entry would leave the file ending in a torn line, which wholeEntries
    // reports.
    EXPECT_TRUE(wholeEntries(where, ports, problem)) << problem;
    // The first entries are there, in order, and some later ones did not fit.
    EXPECT_GT(ports.size(), 0u);
    EXPECT_LT(ports.size(), kEntries);
    // Each port from 0 to size - 1 appears once, so the entries that fit are the earliest ones,
    // with no gap or repeat.
    for (unsigned port = 0; port < ports.size(); ++port) EXPECT_EQ(ports.count(port), 1u) << port;
    // Every entry, including those the file could not take, still reaches the log.
    expectEveryEntryLogged(log, kEntries);
    bool reported = false;
    for (const auto& e : log.entries())
      reported |= e.priority == zuzudid::support::LogPriority::Error &&
                  e.text.find("audit file (AUDIT_FILE): cannot append to " + (where / "audit.jsonl").string()) == 0;
    EXPECT_TRUE(reported);
    // MNT_DETACH unmounts lazily, so the call succeeds even while something still uses the
    // filesystem.
    if (limit.tmpfs) ::umount2(where.c_str(), MNT_DETACH);
  }
}

// A rotation that renames the file away again and again while calls write: every entry is in
// one of the files, whole, and in the log.
TEST_F(AuditFile, EntriesWrittenDuringRenamesAreAllKeptWhole) {
  const zuzudid::support::ScopedLogCapture log;
  AuditTrail trail(dir_ / "audit.jsonl", AuditTrail::System::Syslog);
  constexpr unsigned kWriters = 4, kEach = 150;
  std::atomic<bool> done{false};
  std::thread renamer([&] {
    for (unsigned n = 0; !done; ++n) {
      std::error_code ignored;
      // Errors are ignored because the file may be missing between one rename and the next write.
      fs::rename(dir_ / "audit.jsonl", dir_ / ("audit.jsonl." + std::to_string(n)), ignored);
    }
  });
  std::vector<std::thread> writers;
  for (unsigned w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (unsigned i = 0; i < kEach; ++i) {
        AuditRecord r = signingRecord();
        // Ports w × 150 + i are unique across writers and run from 0 to 599.
        r.clientPort = w * kEach + i;
        trail.write(r);
      }
    });
  for (auto& t : writers) t.join();
  done = true;
  renamer.join();

  std::multiset<unsigned> ports;
  std::string problem;
  ASSERT_TRUE(wholeEntries(dir_, ports, problem)) << problem;
  for (unsigned port = 0; port < kWriters * kEach; ++port) EXPECT_EQ(ports.count(port), 1u) << port;
  expectEveryEntryLogged(log, kWriters * kEach);
  for (const auto& e : log.entries()) EXPECT_NE(e.priority, zuzudid::support::LogPriority::Error) << e.text;
}

// ---------------------------------------------------------------------------------------------
// The published methods report to their observers

class ObservedMethods : public ::testing::Test {
 protected:
  // The store folders are created empty and set before the methods are published, so no
  // certificate lookup finds anything.
  void SetUp() override {
    dir_ = fs::path(ZUZUDID_TEST_WORK) / ("observed-methods-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "machine");
    fs::create_directories(dir_ / "user");
    zuzudid::certstore::StoreConfig config;
    config.machineStore = dir_ / "machine/";
    config.userStore = dir_ / "user/";
    zuzudid::certstore::setStoreConfig(config);
    // Built over the published method names, so methodIndex resolves each of them below.
    observers_.metrics = std::make_shared<CallMetrics>(zuzuDIDMethodNames());
    observers_.audit = std::make_shared<AuditTrail>(dir_ / "audit.jsonl", AuditTrail::System::None);
    // With a limit of 1, a single recorded wrong attempt puts an address and certificate pair past
    // the limit, which the test below relies on.
    attempts_ = std::make_shared<PasswordAttempts>(PasswordAttemptLimits{1});
    // Fills table_ with the published methods, wired to these attempt limits and observers.
    publishZuzuDIDMetodos(table_, attempts_, observers_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Runs Class.Method with the given in values as a connection from peer would.
  void call(const std::string& method, std::vector<zuzudid::datasnap::Call::Slot> values, bool expectThrow = false) {
    const auto found = table_.find("TZuzuDIDMetodos." + method);
    // A failed ASSERT returns only from this helper; the calling test keeps running.
    ASSERT_TRUE(found);
    while (values.size() < found->method->parameters.size()) values.emplace_back(std::string());
    if (found->method->parameters.back().type == zuzudid::datasnap::ParamType::Boolean) values.back() = false;
    zuzudid::datasnap::Call c(&found->method->parameters, std::move(values), "10.1.2.3:40000", "10.1.2.3");
    auto instance = found->cls->create();
    if (expectThrow)
      EXPECT_ANY_THROW(found->method->body(instance.get(), c));
    else
      found->method->body(instance.get(), c);
  }

  fs::path dir_;
  zuzudid::datasnap::MethodTable table_;
  CallObservers observers_;
  std::shared_ptr<PasswordAttempts> attempts_;
};

// Only the PIN checks and the signing call are written to the audit file, giving three lines for
// four calls, while every call, the listing included, is counted by method and outcome. Neither
// the PIN nor its encoded form may appear in the file.
TEST_F(ObservedMethods, PinChecksAndSigningCallsAreAuditedOtherCallsOnlyCounted) {
  const std::string pin = "Pin-Que-Nao-Aparece-3391";
  // The PIN is encoded with the default key, in the form the methods receive it.
  const std::string encoded =
      zuzudid::certificates::CriptografarSenha(pin, true, std::string(zuzudid::kDefaultPasswordKey));
  call("GetListaCertificadosServidor", {});
  // A PIN for a certificate the store does not hold: not accepted.
  call("ValidarSenhaCertificado", {std::string("41C2A0B1D3E4F509"), encoded});
  // The address is past its limit for that certificate: refused before the store is asked.
  attempts_->reserve("10.1.2.3", "certificate 41C2A0B1D3E4F509").wrong();
  call("ValidarSenhaCertificado", {std::string("41C2A0B1D3E4F509"), encoded});
  // An envelope that is not one.
  call("AssinarPDF",
       {std::string("Contrato"), std::string("isto nao e um envelope"),
        std::string("0;10;10;60;30;Local Machine Store;A1;EMPRESA")},
       true);

  const std::string text = contentOf(dir_ / "audit.jsonl");
  const auto lines = linesOf(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  const json first = json::parse(lines[0]);
  EXPECT_EQ(first["method"], "ValidarSenhaCertificado");
  EXPECT_EQ(first["client_address"], "10.1.2.3");
  EXPECT_EQ(first["client_port"], 40000);
  EXPECT_EQ(first["certificates"],
            json::parse(R"([{"kind":"A3","store":"user","serial":"41C2A0B1D3E4F509","subject_cn":""}])"));
  EXPECT_NE(first["outcome"], "success");
  EXPECT_EQ(json::parse(lines[1])["outcome"], "ETentativasSenhaExcedidas");
  const json signing = json::parse(lines[2]);
  EXPECT_EQ(signing["method"], "AssinarPDF");
  EXPECT_NE(signing["outcome"], "success");
  // The failed signing produced no document, so sha256_after is empty.
  EXPECT_EQ(signing["sha256_after"], "");
  EXPECT_EQ(text.find(pin), std::string::npos) << text;
  EXPECT_EQ(text.find(encoded), std::string::npos) << text;

  const CallMetrics& m = *observers_.metrics;
  EXPECT_EQ(m.calls(m.methodIndex("GetListaCertificadosServidor"), "success"), 1u);
  EXPECT_EQ(m.calls(m.methodIndex("ValidarSenhaCertificado"), "ETentativasSenhaExcedidas"), 1u);
  EXPECT_EQ(m.calls(m.methodIndex("AssinarPDF"), signing["outcome"].get<std::string>()), 1u);
  // No call is still counted as running once the bodies have returned, whether they threw or not.
  EXPECT_EQ(m.running(), 0);
}

}  // namespace
