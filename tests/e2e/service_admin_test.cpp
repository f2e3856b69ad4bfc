// What an administrator runs and sees, through the real executables: "zuzudid check",
// --version and --help of both programs, and the expiry of the temporary files that failed calls leave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <set>

#include "certstore/testtoken.h"
#include "common/test_common.h"
#include "e2e/server_process.h"
#include "support/build_info.h"
#include "support/file_descriptor.h"
#include "support/temp_names.h"

namespace zuzudid::e2e {
namespace {

namespace ts = zuzudid::testsupport;

constexpr const char* kPfxPassword = "1234";  // every PFX file of the test PKI
// A certificate line that signs with the imported A1 certificate from the local machine store; the
// failing calls below use the same line with its leading 0 replaced by x.
const std::string kA1Line = "0;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO LTDA";

// Splits on '\n' only, keeping a last unterminated piece, so "a\nb" and "a\nb\n" both give {"a",
// "b"} and an empty text gives no lines at all.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
    out.push_back(text.substr(start, at - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::string currentUserName() {
  const std::string name = support::userName();
  // Falls back to "root" when support::userName returns an empty name, so the check is never given
  // an empty --account.
  return name.empty() ? "root" : name;
}

// The names a temporary file of this machine and user gets.
std::string serverTempName(int n) {
  // Built from the same computer and user names the server reads, so the expiry at start takes
  // these planted files as its own, while a file of another shape, such as leia-me.txt, must be
  // left alone however old it is.
  const std::string computer = support::computerName(), user = support::userName();
  return "T" + std::to_string(n) + "_" + fSomenteLetras(computer) + fSomenteDigitos(computer) + "_" +
         fSomenteLetras(user) + fSomenteDigitos(user) + ".tmp";
}

void setAge(const fs::path& file, std::chrono::hours age) {
  // Sets both the access and the modification time to now minus age, in whole seconds;
  // AT_SYMLINK_NOFOLLOW changes a link itself rather than its target.
  const auto when = std::chrono::system_clock::now() - age;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  // Paths relative to folder, for files and subfolders at any depth, so comparing two snapshots
  // catches anything created anywhere inside it.
  for (const auto& e : fs::recursive_directory_iterator(folder)) names.insert(fs::relative(e.path(), folder).string());
  return names;
}

// A listening socket of "another program".
class Listener {
 public:
  explicit Listener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Success is recorded rather than thrown, so the test can ASSERT on bound(); the && skips
    // listen() when bind() has failed.
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_.get(), 1) == 0;
  }
  bool bound() const { return bound_; }

 private:
  support::FileDescriptor fd_;
  bool bound_ = false;
};

class ServiceAdmin : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // The password followed by a newline, handed to "certs import" through --password-file.
    writeFile(file("pfx-password"), std::string(kPfxPassword) + "\n");
  }

  // "zuzudid check" for the current account, on a free port unless the server runs.
  RunResult check(const Environment& extra = {}, const std::string& account = currentUserName()) {
    Environment env = extra;
    // With the server running, the settings keep its own port, so the check finds it in use by
    // ZuzuDID; otherwise a fresh free port, unless the caller set one, keeps the port item ok.
    if (!server_->running() && !env.count("ZUZUDID_PORT")) env["ZUZUDID_PORT"] = std::to_string(freeLoopbackPort());
    return server_->runAnotherCopy({"check", "--account", account}, env);
  }

  void import(const std::string& certName) {
    // Installs <certName>.pfx from the test PKI into the local-machine store; a failing ASSERT
    // returns only from this helper.
    const RunResult r = server_->certs({"import", "--machine", (ts::testCertsFolder() / (certName + ".pfx")).string(),
                                        "--password-file", file("pfx-password").string()});
    ASSERT_EQ(r.status, 0) << describe(r);
  }

  RunResult sign(const fs::path& in, const std::vector<std::string>& certificateLines) {
    // The output always goes to files/out.pdf, with the default name of signArguments.
    return runClient(signArguments(in, file("out.pdf"), certificateLines));
  }
};

// The items "zuzudid check" prints, in the order it prints them: the first test requires exactly
// one line for each, in this order.
const char* const kCheckItems[] = {
    "settings",   "modules folder",  "temp folder",          "machine store", "user store", "PFX folders",
    "audit file", "PKCS#11 modules", "certificate validity", "PDF library",   "port",       "metrics address"};

// The line of an item, or "" when the output has none.
std::string lineOf(const RunResult& r, const std::string& item) {
  // Every line starts with a six-character status column ("ok    " or "FAIL  "), so the item and
  // its colon are compared from column 6; "FAIL  port: ..." matches "port" but not "PDF library".
  for (const std::string& l : lines(r.out))
    if (l.size() > 6 && l.compare(6, item.size() + 1, item + ":") == 0) return l;
  return "";
}

// ---------------------------------------------------------------------------------------------
// zuzudid check

TEST_F(ServiceAdmin, CheckPassesInAPreparedFolderAndWritesNothingThere) {
  import("ecnpj");
  // A snapshot of the bin folder before the check, compared with one taken after it to prove the
  // check created nothing there.
  const std::set<std::string> before = namesIn(server_->bin());

  const RunResult r = check();
  EXPECT_EQ(r.status, 0) << describe(r);
  const auto printed = lines(r.out);
  // An extra or a missing output line fails here, before the per-item prefixes are compared.
  ASSERT_EQ(printed.size(), std::size(kCheckItems)) << r.out;
  for (std::size_t i = 0; i < printed.size(); ++i) {
    EXPECT_EQ(printed[i].rfind(std::string("ok    ") + kCheckItems[i] + ": ", 0), 0u) << printed[i];
  }
  EXPECT_NE(lineOf(r, "machine store").find("1 certificate(s)"), std::string::npos) << r.out;
  EXPECT_NE(lineOf(r, "PDF library").find("the signature verifies"), std::string::npos) << r.out;
  EXPECT_NE(lineOf(r, "port").find("is free"), std::string::npos) << r.out;
  EXPECT_EQ(namesIn(server_->bin()), before) << "the check left files in the modules folder";
}

TEST_F(ServiceAdmin, CheckCountsTheCertificatesOnTokens) {
  ts::SoftHsmTokens tokens(folder_ / "softhsm");
  tokens.addStandardTokens();
  // SOFTHSM2_CONF points the SoftHSM module at the tokens just made in the test's folder;
  // addStandardTokens gives the two certificates with a key that the expected text counts.
  const RunResult r = check({{"ZUZUDID_PKCS11_MODULES", ts::softhsmModule()},
                             {"SOFTHSM2_CONF", (folder_ / "softhsm" / "softhsm2.conf").string()},
                             {"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(lineOf(r, "PKCS#11 modules").find("2 certificate(s) with a key on the tokens present"), std::string::npos)
      << r.out;
}

// Table-driven: each case spoils the folder, the settings or the account, then checks that exactly
// its listed items say FAIL, all others say ok, and its texts appear within the failing lines.
TEST_F(ServiceAdmin, CheckNamesWhatFailsAndWhatToDo) {
  struct Case {
    const char* what;
    std::function<void(ServerProcess&)> spoil;
    Environment env;
    std::string account;
    std::vector<std::string> failing;  // items; every other item must be ok
    std::vector<std::string> texts;    // found in the failing lines
  };
  // In "a bad setting", every item that needs valid settings fails; only the modules folder and
  // the temp folder are still checked and ok.
  std::vector<Case> cases = {
      {"temp/ missing",
       [](ServerProcess& s) { fs::remove_all(s.temp()); },
       {},
       currentUserName(),
       {"temp folder"},
       {"does not exist", "fix: install -d -m 0700"}},
      {"a bad setting",
       nullptr,
       {{"ZUZUDID_PORT", "70000"}},
       currentUserName(),
       {"settings", "machine store", "user store", "PFX folders", "audit file", "PKCS#11 modules",
        "certificate validity", "PDF library", "port", "metrics address"},
       {"ZUZUDID_PORT: '70000' is not a port number", "not checked: the settings are not valid"}},
      {"an audit file in a folder that does not exist",
       nullptr,
       {{"ZUZUDID_AUDIT_FILE", "/nao/existe/audit.jsonl"}},
       currentUserName(),
       {"audit file"},
       {"/nao/existe/ does not exist", "fix: install -d -m 0750"}},
      {"an audit file that is a folder",
       [](ServerProcess& s) { fs::create_directories(s.bin() / "audit.jsonl"); },
       {{"ZUZUDID_AUDIT_FILE", "audit.jsonl"}},
       currentUserName(),
       {"audit file"},
       {"audit.jsonl is not a regular file"}},
      {"a PFX folder that does not exist",
       nullptr,
       {{"ZUZUDID_PFX_FOLDERS", "/nao/existe/pfx"}},
       currentUserName(),
       {"PFX folders"},
       {"/nao/existe/pfx/ (PFX_FOLDERS) does not exist", "fix: create it"}},
      {"a module that does not load",
       nullptr,
       {{"ZUZUDID_PKCS11_MODULES", "/nao/existe/modulo.so"}},
       currentUserName(),
       {"PKCS#11 modules"},
       {"/nao/existe/modulo.so", "fix: install the module's package"}},
      {"no PDF library",
       [](ServerProcess& s) { fs::remove(s.bin() / "litePDF.so"); },
       {},
       currentUserName(),
       {"PDF library"},
       {"litePDF.so is missing"}},
      {"an account that cannot write",
       nullptr,
       {},
       "nobody",
       {"modules folder", "temp folder"},
       {"nobody cannot write and enter", "fix: chgrp", "fix: chown"}},
  };
  // The three root-only cases prepare the bin folder as root:65534 with mode 01775 and give temp/
  // to uid 65534, so only the spoiled item fails for the account.
  if (::geteuid() == 0) {
    // Set up as /INSTALL does, but root drew a temporary name once: in the sticky folder the
    // service could never replace the sequence file. (Changing owners takes root.)
    cases.push_back({"a sequence file the account cannot replace",
                     [](ServerProcess& s) {
                       ASSERT_EQ(::chown(s.bin().c_str(), 0, 65534), 0);
                       ASSERT_EQ(::chmod(s.bin().c_str(), 01775), 0);
                       ASSERT_EQ(::chown(s.temp().c_str(), 65534, 65534), 0);
                       // Written by the test process running as root, so the file belongs to root;
                       // in the sticky bin folder, only its owner could replace it.
                       writeFile(s.bin() / "SEQTMP.INI", "[SEQ]\nTemp=7\n");
                     },
                     {},
                     "nobody",
                     {"modules folder"},
                     {"SEQTMP.INI belongs to root", "fix: chown nobody:"}});
    cases.push_back({"a PFX folder the account cannot read",
                     [](ServerProcess& s) {
                       ASSERT_EQ(::chown(s.bin().c_str(), 0, 65534), 0);
                       ASSERT_EQ(::chmod(s.bin().c_str(), 01775), 0);
                       ASSERT_EQ(::chown(s.temp().c_str(), 65534, 65534), 0);
                       fs::create_directories(s.bin() / "pfx");
                       ASSERT_EQ(::chmod((s.bin() / "pfx").c_str(), 0700), 0);
                     },
                     {},
                     "nobody",
                     {"PFX folders"},
                     {"nobody cannot read and enter", "pfx", "chmod 0750"}});
    // A settings file readable by its owner alone makes every settings-dependent item fail, as a
    // bad setting does, while the folders prepared above stay ok.
    cases.push_back({"settings the account cannot read",
                     [](ServerProcess& s) {
                       ASSERT_EQ(::chown(s.bin().c_str(), 0, 65534), 0);
                       ASSERT_EQ(::chmod(s.bin().c_str(), 01775), 0);
                       ASSERT_EQ(::chown(s.temp().c_str(), 65534, 65534), 0);
                       writeFile(s.bin() / "zuzudid.conf", "[zuzudid]\n");
                       ASSERT_EQ(::chmod((s.bin() / "zuzudid.conf").c_str(), 0600), 0);
                     },
                     {},
                     "nobody",
                     {"settings", "machine store", "user store", "PFX folders", "audit file", "PKCS#11 modules",
                      "certificate validity", "PDF library", "port", "metrics address"},
                     {"nobody cannot read", "zuzudid.conf", "chmod 0640"}});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new ServerProcess for each case on the same folder path; the previous one is destroyed
    // when the pointer is replaced.
    server_ = std::make_unique<ServerProcess>(folder_ / "server", ZUZUDID_BIN_DIR);
    if (c.spoil) c.spoil(*server_);
    const RunResult r = check(c.env, c.account);
    // Any failing item makes the check exit with 1.
    EXPECT_EQ(r.status, 1) << describe(r);
    std::string failingLines;
    for (const char* item : kCheckItems) {
      const std::string line = lineOf(r, item);
      const bool shouldFail = std::find(c.failing.begin(), c.failing.end(), item) != c.failing.end();
      // An item with no line gives "", which matches neither prefix, so a missing item fails too.
      EXPECT_EQ(line.rfind(shouldFail ? "FAIL  " : "ok    ", 0), 0u) << item << "\n" << r.out;
      if (shouldFail) failingLines += line + "\n";
    }
    // Texts are searched in the failing lines only, so a hint printed on an ok line does not
    // count.
    for (const std::string& text : c.texts)
      EXPECT_NE(failingLines.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

TEST_F(ServiceAdmin, CheckTellsTheRunningServerFromAnotherProgramOnThePort) {
  server_->start();
  const RunResult taken = check();
  // A port held by the running ZuzuDID is not a failure: the check still exits with 0.
  EXPECT_EQ(taken.status, 0) << describe(taken);
  EXPECT_NE(lineOf(taken, "port").find("in use by the running ZuzuDID"), std::string::npos) << taken.out;
  server_->stop();

  const std::uint16_t port = freeLoopbackPort();
  // Another program on the port, held until the end of the test.
  const Listener other(port);
  ASSERT_TRUE(other.bound());
  const RunResult busy = check({{"ZUZUDID_PORT", std::to_string(port)}});
  EXPECT_EQ(busy.status, 1) << describe(busy);
  EXPECT_EQ(
      lineOf(busy, "port")
          .rfind("FAIL  port: 127.0.0.1 port " + std::to_string(port) + " is in use by another program; fix: ", 0),
      0u)
      << busy.out;
}

TEST_F(ServiceAdmin, CheckTriesTheMetricsAddressAndTheAuditFile) {
  const std::uint16_t port = freeLoopbackPort();
  // Earlier content, read back afterwards to show that the check only opens the audit file and
  // appends nothing.
  writeFile(server_->bin() / "audit.jsonl", "{\"earlier\":1}\n");
  const Environment env{{"ZUZUDID_METRICS_ADDRESS", "127.0.0.1:" + std::to_string(port)},
                        {"ZUZUDID_AUDIT_FILE", "audit.jsonl"}};
  const RunResult free = check(env);
  EXPECT_EQ(free.status, 0) << describe(free);
  // The relative audit.jsonl is reported under the bin folder, and the metrics address is tried
  // without being kept.
  EXPECT_EQ(lineOf(free, "metrics address"),
            "ok    metrics address: 127.0.0.1 port " + std::to_string(port) + " is free")
      << free.out;
  EXPECT_EQ(lineOf(free, "audit file")
                .rfind("ok    audit file: " + (server_->bin() / "audit.jsonl").string() + " opens for appending as " +
                           currentUserName(),
                       0),
            0u)
      << free.out;
  EXPECT_EQ(readFile(server_->bin() / "audit.jsonl"), "{\"earlier\":1}\n") << "the check wrote nothing";

  // The same port as the metrics address, now taken, turns that item into a FAIL with exit status
  // 1.
  const Listener other(port);
  ASSERT_TRUE(other.bound());
  const RunResult busy = check(env);
  EXPECT_EQ(busy.status, 1) << describe(busy);
  EXPECT_EQ(lineOf(busy, "metrics address")
                .rfind("FAIL  metrics address: 127.0.0.1 port " + std::to_string(port) +
                           " is in use by another program; fix: ",
                       0),
            0u)
      << busy.out;
}

TEST_F(ServiceAdmin, CheckAsRootRunsEveryProbeAsTheAccountTokenModulesIncluded) {
  // The probes switch to the checked account, which only root can do.
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another account takes root";
  // The modules folder prepared for the account, as /INSTALL does.
  ASSERT_EQ(::chown(server_->bin().c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(server_->bin().c_str(), 01775), 0);
  ASSERT_EQ(::chown(server_->temp().c_str(), 65534, 65534), 0);
  ts::SoftHsmTokens tokens(folder_ / "softhsm");
  tokens.addStandardTokens();
  const fs::path conf = folder_ / "softhsm" / "softhsm2.conf";
  // SoftHSM's configuration readable by its group only, as Debian installs it, with a group
  // the account is not in: root could read it, the account cannot.
  ASSERT_EQ(::chown(conf.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(conf.c_str(), 0640), 0);
  // Everything else the module needs is open to the account's group.
  for (const auto& e : fs::recursive_directory_iterator(folder_ / "softhsm")) {
    if (e.path() != conf) {
      ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
  }
  ASSERT_EQ(::chown((folder_ / "softhsm").c_str(), 65534, 65534), 0);
  const Environment env{{"ZUZUDID_PKCS11_MODULES", ts::softhsmModule()},
                        {"SOFTHSM2_CONF", conf.string()},
                        {"ASAN_OPTIONS", "detect_leaks=0"}};

  const RunResult refused = check(env, "nobody");
  EXPECT_EQ(refused.status, 1) << describe(refused);
  const std::string modules = lineOf(refused, "PKCS#11 modules");
  EXPECT_EQ(modules.rfind("FAIL  PKCS#11 modules: ", 0), 0u) << refused.out;
  // The hint names the configuration's group, root here after the chown to group 0, as the group
  // to add the account to.
  EXPECT_NE(modules.find("nobody cannot read SoftHSM's configuration " + conf.string() + ": usermod -a -G root nobody"),
            std::string::npos)
      << modules;
  // Root itself reads it: the probe ran as the account, not as root.
  const RunResult asRoot = check(env, "root");
  EXPECT_EQ(lineOf(asRoot, "PKCS#11 modules").rfind("ok    PKCS#11 modules: ", 0), 0u) << asRoot.out;

  // In the configuration's group, the account loads the module and sees the tokens.
  ASSERT_EQ(::chown(conf.c_str(), 0, 65534), 0);
  const RunResult member = check(env, "nobody");
  EXPECT_EQ(lineOf(member, "PKCS#11 modules").rfind("ok    PKCS#11 modules: ", 0), 0u) << member.out;
  EXPECT_NE(lineOf(member, "PKCS#11 modules").find("2 certificate(s) with a key on the tokens present"),
            std::string::npos)
      << member.out;
  // With the probes running as the account, the other items it depends on are ok as well.
  for (const char* item : {"modules folder", "temp folder", "PDF library", "port"})
    EXPECT_EQ(lineOf(member, item).rfind("ok    ", 0), 0u) << item << "\n" << member.out;
}

TEST_F(ServiceAdmin, ServerRefusesToStartWithoutItsTempFolder) {
  fs::remove_all(server_->temp());
  const RunResult r =
      server_->runAnotherCopy({}, {{"ZUZUDID_PORT", std::to_string(freeLoopbackPort())}}, {"timeout", "60"});
  EXPECT_EQ(r.status, 1) << describe(r);
  const auto said = lines(r.err);
  // Exactly one line on stderr: the missing folder and nothing else.
  ASSERT_EQ(said.size(), 1u) << r.err;
  EXPECT_NE(said[0].find("the folder " + server_->temp().string() + "/ does not exist"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(server_->temp())) << "the server never creates it";
}

// ---------------------------------------------------------------------------------------------
// --version

TEST(Version, BothProgramsNameTheVersionAndTheCommit) {
  // Each name is copied into program, so it can be joined with the bin folder and compared with
  // the regex's first group.
  for (const std::string program : {"zuzudid", "zuzudid-client"}) {
    const RunResult r = runProgram({std::string(ZUZUDID_BIN_DIR) + "/" + program, "--version"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    std::smatch m;
    // The whole output must be one line: program name, version, and a twelve-hex-digit commit or
    // "unknown" in parentheses.
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("(\\S+) (\\S+) \\(commit ([0-9a-f]{12}|unknown)\\)\n"))) << r.out;
    EXPECT_EQ(m[1].str(), program);
    EXPECT_EQ(m[2].str(), ZUZUDID_VERSION);
    EXPECT_EQ(m[3].str(), support::buildCommit());
    // A commit is one of the checkout's; "unknown" only outside a git checkout.
    const RunResult git = runProgram({"git", "-C", ZUZUDID_SOURCE_DIR, "cat-file", "-e", m[3].str() + "^{commit}"});
    if (m[3].str() == "unknown") {
      // "rev-parse --show-toplevel" fails outside a git work tree, which is the only place
      // "unknown" is allowed.
      const RunResult inside = runProgram({"git", "-C", ZUZUDID_SOURCE_DIR, "rev-parse", "--show-toplevel"});
      EXPECT_NE(inside.status, 0) << "a git checkout, yet no commit: " << inside.out;
    } else {
      EXPECT_EQ(git.status, 0) << m[3].str() << " is not a commit of " << ZUZUDID_SOURCE_DIR << "\n" << git.err;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// --help

TEST(Help, BothProgramsPrintTheirUsageAndExitWithZero) {
  // The client's usage is recognised by its name alone; the server's by "usage: zuzudid".
  struct Case {
    const char* program;
    const char* argument;
    const char* usage;
  } cases[] = {
      {"zuzudid", "--help", "usage: zuzudid"},    {"zuzudid", "-h", "usage: zuzudid"},
      {"zuzudid", "help", "usage: zuzudid"},      {"zuzudid-client", "--help", "zuzudid-client"},
      {"zuzudid-client", "-h", "zuzudid-client"},
  };
  for (const Case& c : cases) {
    const RunResult r = runProgram({std::string(ZUZUDID_BIN_DIR) + "/" + c.program, c.argument});
    EXPECT_EQ(r.status, 0) << c.program << " " << c.argument << ": " << describe(r);
    EXPECT_EQ(r.err, "") << c.program << " " << c.argument;
    EXPECT_NE(r.out.find(c.usage), std::string::npos) << r.out;
  }
  // Every command of the server is named in its usage.
  const RunResult server = runProgram({std::string(ZUZUDID_BIN_DIR) + "/zuzudid", "--help"});
  for (const char* command : {"/INSTALL", "certs", "check", "service-unit", "--version"})
    EXPECT_NE(server.out.find(command), std::string::npos) << command;
  // A wrong argument is still bad usage, with the usage on stderr.
  const RunResult wrong = runProgram({std::string(ZUZUDID_BIN_DIR) + "/zuzudid", "--hlep"});
  // Bad usage exits with 2, unlike --help and its forms, which exit with 0.
  EXPECT_EQ(wrong.status, 2) << describe(wrong);
  EXPECT_NE(wrong.err.find("unknown argument '--hlep'"), std::string::npos) << wrong.err;
  EXPECT_NE(wrong.err.find("usage: zuzudid"), std::string::npos) << wrong.err;
}

// ---------------------------------------------------------------------------------------------
// Temporary files of failed calls

TEST_F(ServiceAdmin, StartRemovesExpiredTemporaryFilesAndNothingElse) {
  const fs::path temp = server_->temp();
  // 1000 bytes aged 100 hours: expired, and the exact size the start-up log must report.
  writeFile(temp / serverTempName(900001), std::string(1000, 'a'));
  setAge(temp / serverTempName(900001), std::chrono::hours(100));
  // Aged only 2 hours: still kept.
  writeFile(temp / serverTempName(900002), std::string(10, 'b'));
  setAge(temp / serverTempName(900002), std::chrono::hours(2));
  // Older than any temporary file, but not of the server's name shape, so it stays.
  writeFile(temp / "leia-me.txt", "an administrator's note");
  setAge(temp / "leia-me.txt", std::chrono::hours(1000));
  // A folder, which expiry never removes, however old.
  fs::create_directories(temp / "Acesso");
  setAge(temp / "Acesso", std::chrono::hours(1000));

  // start() returns only once the server accepts connections, and by then the expiry has run.
  server_->start();
  EXPECT_FALSE(fs::exists(temp / serverTempName(900001)));
  EXPECT_TRUE(fs::exists(temp / serverTempName(900002)));
  EXPECT_TRUE(fs::exists(temp / "leia-me.txt"));
  EXPECT_TRUE(fs::is_directory(temp / "Acesso"));
  EXPECT_NE(server_->output().find("removed 1 temporary file(s) of failed calls (1000 bytes)"), std::string::npos)
      << server_->output();
}

TEST_F(ServiceAdmin, FailedCallsKeepTheirFilesPrivateAndWithinTheSizeLimit) {
  import("ecnpj");
  server_->env()["ZUZUDID_TEMP_KEEP_MAX_BYTES"] = "300K";
  server_->start();
  const fs::path temp = server_->temp();

  // The first line signs, the second fails: the unpacked document and the signed one stay.
  writeFile(file("small.pdf"), makePdf(1));
  // The second line starts with x instead of 0 and fails, after the first has signed, so the call
  // exits with 1 and leaves its files.
  RunResult r = sign(file("small.pdf"), {kA1Line, "x;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO LTDA"});
  ASSERT_EQ(r.status, 1) << describe(r);
  auto left = server_->tempFiles();
  ASSERT_EQ(left.size(), 2u);
  for (const fs::path& f : left) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mask keeps the permission bits, together with setuid, setgid and sticky, and drops the
    // file type.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }

  // Two failed calls with documents of about 200 KiB each: together over 300 KiB, so the oldest
  // files go, the newest stays for inspection.
  writeFile(file("large.pdf"), makePdf(1, 200 * 1024, 7));
  const std::string bad = "x;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO LTDA";
  ASSERT_EQ(sign(file("large.pdf"), {bad}).status, 1);
  // The files after the first failed call, none of which may survive the second.
  const auto afterFirst = server_->tempFiles();
  ASSERT_EQ(sign(file("large.pdf"), {bad}).status, 1);
  const auto afterSecond = server_->tempFiles();
  ASSERT_EQ(afterSecond.size(), 1u) << server_->output();
  // The one file left holds the document of the second call, unchanged.
  EXPECT_EQ(readFile(afterSecond[0]), readFile(file("large.pdf")));
  for (const fs::path& f : afterFirst) EXPECT_NE(f, afterSecond[0]) << "the newest file went, not the oldest";
  std::uintmax_t total = 0;
  for (const fs::path& f : afterSecond) total += fs::file_size(f);
  // The files kept stay within ZUZUDID_TEMP_KEEP_MAX_BYTES, 300 × 1024 bytes.
  EXPECT_LE(total, 300u * 1024);
  EXPECT_NE(server_->output().find("temporary file(s) of failed calls"), std::string::npos) << server_->output();

  // The server goes on serving.
  r = sign(file("small.pdf"), {kA1Line});
  EXPECT_EQ(r.status, 0) << describe(r);
}

}  // namespace
}  // namespace zuzudid::e2e
