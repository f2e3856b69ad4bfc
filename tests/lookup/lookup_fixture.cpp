/*
 * Helpers and a fixture for the lookup tests. SetUp fixes the time zone and locale, makes a
 * scratch folder and points the store configuration at its machine and user subfolders. Tests then
 * place certificates from the test PKI, with or without keys, and may ask for SoftHSM2 tokens,
 * which are created on first use. TearDown clears the global store configuration, drops the tokens
 * and deletes the folder. ScopedEnv saves an environment variable, sets it and restores it at
 * scope end.
 */
#include "lookup_fixture.h"

#include <unistd.h>

#include <cstdlib>

namespace zuzudid::lookuptest {

fs::path testLocales() { return ZUZUDID_LOOKUP_LOCALES; }

std::string manifestDate(const testsupport::TestCertificate& certificate, const char* format) {
  std::tm utc{};
  // timegm reads the parsed fields as UTC, and localtime_r then moves the moment into the zone
  // SetUp chose.
  const char* end = ::strptime(certificate.notAfter.c_str(), "%b %d %H:%M:%S %Y GMT", &utc);
  if (!end) throw std::runtime_error("unreadable date in the manifest: " + certificate.notAfter);
  std::time_t moment = ::timegm(&utc);
  std::tm local{};
  ::localtime_r(&moment, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, format, &local);
  return buffer;
}

std::string storeSerial(const testsupport::TestCertificate& certificate) {
  const std::string& s = certificate.serial;
  // A first hex digit of 8 to F means the top bit is set, so "8A01" becomes "008A01" while
  // "41C2..." is unchanged. An empty serial stays empty.
  bool highBit = !s.empty() && std::string("89ABCDEFabcdef").find(s[0]) != std::string::npos;
  return highBit ? "00" + s : s;
}

// TZ is set and tzset called before anything converts certificate dates.
void StoresTest::SetUp() {
  // Certificate dates are local dates; the users' zone makes the day boundary visible.
  ::setenv("TZ", "America/Sao_Paulo", 1);
  ::tzset();
  ::setenv("LC_ALL", "C.UTF-8", 1);
  ::unsetenv("LOCPATH");
  // The folder must exist before configure, which derives the machine and user paths from it.
  folder_ = scratchFolder("stores");
  configure();
}

void StoresTest::TearDown() {
  // The global configuration is reset so the next test never sees this test's folders.
  certstore::setStoreConfig(certstore::StoreConfig{});
  // Tokens live under folder_/hsm, so they are dropped before the folder is removed.
  tokens_.reset();
  std::error_code ec;
  // The error_code overload keeps a failed delete from throwing in teardown.
  fs::remove_all(folder_, ec);
}

void StoresTest::configure(std::vector<std::string> modules) {
  certstore::StoreConfig config;
  config.machineStore = machineFolder();
  config.userStore = userFolder();
  config.pkcs11Modules = std::move(modules);
  certstore::setStoreConfig(config);
}

certstore::CertificatePtr StoresTest::place(const Placement& p) {
  fs::path certs = testsupport::testCertsFolder();
  std::string der = testcommon::readFile(certs / (p.name + ".crt.der"));
  auto bytes = [](const std::string& s) {
    return certstore::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  if (!p.withKey) return certstore::addToStore(p.location, bytes(der), std::nullopt);
  std::string key = testcommon::readFile(certs / (p.name + ".key.pem"));
  return certstore::addToStore(p.location, bytes(der), bytes(key));
}

void StoresTest::placeAll(const std::vector<Placement>& placements) {
  for (const Placement& p : placements) place(p);
}

testsupport::SoftHsmTokens& StoresTest::tokens() {
  // Tokens are made only when a test asks, under folder_/hsm.
  if (!tokens_) tokens_ = std::make_unique<testsupport::SoftHsmTokens>(folder_ / "hsm");
  return *tokens_;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // The old value is copied before setenv, which may invalidate the pointer getenv returned.
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  if (old) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  // A variable that existed, even empty, is put back; one that did not exist is removed.
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace zuzudid::lookuptest

// glibc's newlocale does not free its copy of LOCPATH, which only the tests set.
extern "C" const char* __lsan_default_options() { return "suppressions=" ZUZUDID_LOOKUP_LSAN_SUPPRESSIONS; }
