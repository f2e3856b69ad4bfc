/*
 * Builds the fixtures the token tests share: manifest records for the test certificates, the paths
 * of the SoftHSM2 and test PKCS#11 modules, and SoftHsmTokens. SoftHsmTokens writes a SoftHSM2
 * configuration under its folder and points the environment at it. It creates tokens by running
 * zuzudid-testtoken through runShell, so each tool process inherits that environment. Its gone,
 * locked and hash-only label sets and the init-failure switch are rewritten in full to the control
 * file after every change.
 */
#include "certstore/testtoken.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace zuzudid::testsupport {

namespace fs = std::filesystem;

fs::path testCertsFolder() { return fs::path(ZUZUDID_TEST_DATA) / "certs"; }

std::vector<TestCertificate> testCertificates() {
  std::istringstream in(testcommon::readFile(testCertsFolder() / "manifest.tsv"));
  std::vector<TestCertificate> out;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    // Forces nine fields so the indexing below stays in range: seven tabs give eight fields plus
    // an empty otherNameType, and any tenth field is dropped.
    f.resize(9);
    out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]});
  }
  return out;
}

// Re-parses the manifest on each call and returns the first exact name match; an unknown name
// throws.
TestCertificate testCertificate(const std::string& name) {
  for (TestCertificate& c : testCertificates())
    if (c.name == name) return c;
  throw std::runtime_error("no test certificate " + name);
}

std::string softhsmModule() { return "/usr/lib/softhsm/libsofthsm2.so"; }
std::string testModule() { return std::string(ZUZUDID_BIN_DIR) + "/libzuzudid_testp11.so"; }

int runShell(const std::string& command, std::string* output) {
  // 2>&1 merges stderr into the pipe, so the captured text holds both streams.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = ::pclose(pipe);
  if (output) *output = text;
  // A command ended by a signal yields -1 instead of an exit code; the output is stored either
  // way.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
std::string quote(const std::string& s) {
  std::string out = "'";
  // Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s
  // and the shell sees one word.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void run(const std::string& command) {
  std::string output;
  if (runShell(command, &output) != 0) throw std::runtime_error("command failed: " + command + "\n" + output);
}

// The tool is built with the sanitizers like everything else; SoftHSM's own allocations at exit
// are not ours to report.
std::string tool() {
  return "ASAN_OPTIONS=detect_leaks=0 " + quote(std::string(ZUZUDID_BIN_DIR) + "/zuzudid-testtoken");
}
}  // namespace

SoftHsmTokens::SoftHsmTokens(fs::path folder) : folder_(std::move(folder)) {
  // Deletes whatever the folder held, so each instance starts with no tokens and no control
  // entries.
  fs::remove_all(folder_);
  fs::create_directories(folder_ / "tokens");
  std::ofstream conf(folder_ / "softhsm2.conf");
  conf << "directories.tokendir = " << (folder_ / "tokens").string() << "\n"
       << "objectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n";
  conf.close();
  // use() comes before any tool call so child processes read this folder's configuration;
  // writeControl then creates an empty control file.
  use();
  writeControl();
}

void SoftHsmTokens::use() {
  ::setenv("SOFTHSM2_CONF", (folder_ / "softhsm2.conf").c_str(), 1);
  ::setenv("ZUZUDID_TESTP11_CONTROL", (folder_ / "control").c_str(), 1);
}

void SoftHsmTokens::initToken(const std::string& label, const std::string& pin) {
  run(tool() + " init " + quote(softhsmModule()) + " " + quote(label) + " 87654321 " + quote(pin));
}

void SoftHsmTokens::importKey(const std::string& label, const std::string& pin, const std::string& certName,
                              const std::string& idHex, bool alwaysAuthenticate) {
  fs::path certs = testCertsFolder();
  importKeyFiles(label, pin, certs / (certName + ".key.pem"), certs / (certName + ".crt.der"), idHex, certName,
                 alwaysAuthenticate);
}

void SoftHsmTokens::importKeyFiles(const std::string& label, const std::string& pin, const fs::path& keyPem,
                                   const fs::path& certDer, const std::string& idHex, const std::string& objectLabel,
                                   bool alwaysAuthenticate) {
  // idHex goes unquoted, so it must be plain hex digits without spaces.
  run(tool() + " import " + quote(softhsmModule()) + " " + quote(label) + " " + quote(pin) + " " +
      quote(keyPem.string()) + " " + quote(certDer.string()) + " " + idHex + " " + quote(objectLabel) +
      (alwaysAuthenticate ? " always-authenticate" : ""));
}

void SoftHsmTokens::addStandardTokens() {
  initToken("A3 TESTE", "1234");
  importKey("A3 TESTE", "1234", "token-a3", "01");
  initToken("A3 SEMPRE PIN", "4321");
  importKey("A3 SEMPRE PIN", "4321", "token-sempre-pin", "02", true);
}

void SoftHsmTokens::removeToken(const std::string& label) {
  // SoftHSM2 keeps each token in a folder of its own; token.object holds the label.
  for (const auto& entry : fs::directory_iterator(folder_ / "tokens")) {
    fs::path object = entry.path() / "token.object";
    // The first token folder whose token.object contains the label text anywhere is removed, and
    // only that one.
    if (!fs::exists(object) || testcommon::readFile(object).find(label) == std::string::npos) continue;
    fs::remove_all(entry.path());
    return;
  }
  throw std::runtime_error("no token " + label + " in " + (folder_ / "tokens").string());
}

void SoftHsmTokens::setGone(const std::string& label, bool gone) {
  if (gone)
    gone_.insert(label);
  else
    gone_.erase(label);
  writeControl();
}

void SoftHsmTokens::setLocked(const std::string& label, bool locked) {
  if (locked)
    locked_.insert(label);
  else
    locked_.erase(label);
  writeControl();
}

void SoftHsmTokens::setHashOnly(const std::string& label, bool hashOnly) {
  if (hashOnly)
    hashOnly_.insert(label);
  else
    hashOnly_.erase(label);
  writeControl();
}

void SoftHsmTokens::setInitFails(bool fails) {
  initFails_ = fails;
  writeControl();
}

void SoftHsmTokens::writeControl() {
  // Rewrites the file from the current state, with labels sorted within each keyword because the
  // containers are std::set.
  std::ofstream out(folder_ / "control", std::ios::trunc);
  for (const std::string& l : gone_) out << "gone " << l << "\n";
  for (const std::string& l : locked_) out << "locked " << l << "\n";
  for (const std::string& l : hashOnly_) out << "hashonly " << l << "\n";
  if (initFails_) out << "initfail\n";
}

}  // namespace zuzudid::testsupport

// Memory that SoftHSM2 and p11-kit keep until the process ends is theirs, not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  // Each leak:NAME line hides leak reports whose stack passes through that library.
  return "leak:libsofthsm2.so\nleak:libp11-kit.so\nleak:p11-kit-proxy.so\nleak:libzuzudid_testp11.so\n";
}
