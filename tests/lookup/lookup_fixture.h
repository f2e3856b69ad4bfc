#pragma once
// Scratch certificate stores for the lookup tests: two store folders (and, when asked, SoftHSM2
// tokens) under the build tree's scratch area, the time zone of the users (America/Sao_Paulo)
// and a fixed service locale.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "certificates/store/certstore.h"
#include "certstore/testtoken.h"
#include "common/test_common.h"

namespace zuzudid::lookuptest {

namespace fs = std::filesystem;

using testcommon::scratchFolder;

// The test locales' folder (LOCPATH) with pt_BR, de_DE and sv_SE date formats.
fs::path testLocales();

// Local date of a test certificate's end of validity from the manifest ("Dec 10 09:45:34 2036
// GMT"), in strftime form.
std::string manifestDate(const testsupport::TestCertificate& certificate, const char* format);

// The serial as the store reports it: a serial whose first byte has its high bit set carries
// the DER's leading 00 byte.
std::string storeSerial(const testsupport::TestCertificate& certificate);

// Certificates placed in the scratch stores.
struct Placement {
  certstore::StoreLocation location;
  std::string name;  // test certificate
  bool withKey;
};

class StoresTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Points the store layer at this test's folders and token modules.
  void configure(std::vector<std::string> modules = {});
  certstore::CertificatePtr place(const Placement& placement);
  void placeAll(const std::vector<Placement>& placements);
  // Tokens in folder()/hsm; SOFTHSM2_CONF points there from now on.
  testsupport::SoftHsmTokens& tokens();

  const fs::path& folder() const { return folder_; }
  fs::path machineFolder() const { return folder_ / "machine"; }
  fs::path userFolder() const { return folder_ / "user"; }

 private:
  fs::path folder_;
  std::unique_ptr<testsupport::SoftHsmTokens> tokens_;
};

// Sets an environment variable for the life of the object (restores the old value).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

}  // namespace zuzudid::lookuptest
