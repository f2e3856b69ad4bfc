/*
 * Tests Settings::load from end to end. Values come from an INI-like zuzudid.conf and from
 * ZUZUDID_-prefixed environment values, the environment winning, and every bad value must raise
 * SettingsError naming its key. The SettingsTest fixture gives each test a scratch folder, a
 * modules folder inside it and a fake environment map that load reads through a lookup callback.
 * Most table tests run each row twice, once written to the file and once as environment values, to
 * show that both sources parse alike. Further tests cover NetworkRange, the executable folder and
 * the process-wide currentSettings cache, which reads the real environment.
 */
#include "settings/settings.h"
#include "common/test_common.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

using namespace zuzudid;
namespace fs = std::filesystem;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // HOME is preset because the default user store is built from it; loadValues clears env_, so its
  // loads run without HOME.
  void SetUp() override {
    dir_ = zuzudid::testcommon::scratchFolder();
    modules_ = dir_ / "modules/";
    env_["HOME"] = "/home/alguem";
  }
  // Removing the scratch folder also removes any settings file and modules folder the test made
  // inside it.
  void TearDown() override { fs::remove_all(dir_); }

  // Every call writes to the same name and replaces the previous file; binary mode writes the text
  // byte for byte, so "\r\n" in a test string reaches the parser unchanged.
  fs::path writeConf(const std::string& text) {
    const fs::path p = dir_ / "zuzudid.conf";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // The lookup reads env_ at the moment load asks, so edits to env_ between two loads are seen by
  // the second. warnings is null unless a test wants to inspect them.
  Settings load(const fs::path& conf, std::vector<std::string>* warnings = nullptr) {
    return Settings::load(
        conf, modules_,
        [this](const std::string& name) -> std::optional<std::string> {
          auto it = env_.find(name);
          if (it == env_.end()) return std::nullopt;
          return it->second;
        },
        warnings);
  }

  // Builds a trace label such as "file: PORT=1" or "environment: PORT=1", so a failing row shows
  // both its values and its source.
  static std::string valuesText(const std::vector<std::pair<std::string, std::string>>& values, bool fromEnv) {
    std::string text = fromEnv ? "environment:" : "file:";
    for (const auto& [key, value] : values) text += " " + key + "=" + value;
    return text;
  }

  // Loads the given key values, written to the settings file or given as ZUZUDID_<KEY>
  // environment values (the environment is cleared first).
  Settings loadValues(const std::vector<std::pair<std::string, std::string>>& values, bool fromEnv) {
    // Clearing also drops HOME, so a row that loads from either source never inherits keys from
    // the row before it.
    env_.clear();
    std::string conf = "[zuzudid]\n";
    for (const auto& [key, value] : values) {
      if (fromEnv)
        env_["ZUZUDID_" + key] = value;
      else
        conf += key + "=" + value + "\n";
    }
    // From the environment the file path is absent, so the environment is the only input. From the
    // file, the [zuzudid] header above makes the keys count.
    return load(fromEnv ? dir_ / "absent.conf" : writeConf(conf));
  }

  fs::path dir_;
  fs::path modules_;
  std::map<std::string, std::string> env_;
};

// Parses ip as IPv4 first and as IPv6 only if that fails, then asks each allowed range whether the
// 16-byte buffer matches; the v6 flag tells contains which family the buffer holds.
bool rangesContain(const Settings& s, const char* ip) {
  unsigned char a[16] = {};
  const bool v6 = inet_pton(AF_INET, ip, a) != 1;
  // A failed parse is a mistake in the test's own address list; it is reported, and the zeroed
  // buffer is still checked.
  if (v6 && inet_pton(AF_INET6, ip, a) != 1) ADD_FAILURE() << "bad test address " << ip;
  for (const auto& r : s.allowedNetworks) {
    if (r.contains(a, v6)) return true;
  }
  return false;
}

}  // namespace

// With no file and no ZUZUDID_ values, load gives no warnings and every field checked below takes
// its default.
TEST_F(SettingsTest, MissingFileGivesDefaults) {
  std::vector<std::string> warnings;
  const Settings s = load(dir_ / "absent.conf", &warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(s.passwordKey, "ZuzuDID");
  // The default module list holds exactly one entry, the p11-kit proxy, and it must exist on the
  // machine running the test.
  ASSERT_EQ(s.pkcs11Modules.size(), 1u);
  EXPECT_TRUE(fs::exists(s.pkcs11Modules[0])) << s.pkcs11Modules[0];
  EXPECT_EQ(fs::path(s.pkcs11Modules[0]).filename(), "p11-kit-proxy.so");
  // Relative defaults hang off the modules folder given to load, not the working directory; the
  // user store instead follows HOME.
  EXPECT_EQ(s.machineStore, modules_ / "certstore/LocalMachine/");
  EXPECT_EQ(s.userStore, fs::path("/home/alguem/.local/share/zuzudid/certstore/CurrentUser/"));
  EXPECT_EQ(s.revocationCacheFolder, modules_ / "revocation-cache/");
  EXPECT_EQ(s.revocationTimeoutSeconds, 15u);
  // Byte defaults count in powers of 1024: 512ull << 20 is 512 MiB, 1ull << 30 is 1 GiB and 1ull
  // << 20 is 1 MiB.
  EXPECT_EQ(s.maxEnvelopeBytes, 512ull << 20);
  EXPECT_EQ(s.maxInflatedBytes, 1ull << 30);
  EXPECT_EQ(s.maxPfxBytes, 1ull << 20);
  EXPECT_EQ(s.maxConnections, 4096u);
  EXPECT_EQ(s.shutdownGraceSeconds, 30u);
  EXPECT_EQ(s.readTimeoutSeconds, 60u);
  EXPECT_EQ(s.tempRetentionHours, 72u);
  EXPECT_EQ(s.tempKeepMaxBytes, 1ull << 30);
  EXPECT_EQ(s.port, 19541);
  EXPECT_EQ(s.listenAddress, "0.0.0.0");
  EXPECT_TRUE(s.pathMap.empty());
  EXPECT_TRUE(s.validatorUpdateUrl.empty());
  // Loopback, private IPv4 blocks at both edges of 172.16–172.31, unique-local and link-local
  // IPv6, and a private IPv4 written as an IPv4-mapped IPv6 address must all lie inside the
  // default ranges.
  for (const char* inside : {"127.0.0.1", "127.255.0.9", "::1", "10.2.3.4", "172.16.0.1", "172.31.255.255",
                             "192.168.1.10", "fd00::5", "fe80::1", "::ffff:192.168.0.7"}) {
    EXPECT_TRUE(rangesContain(s, inside)) << inside;
  }
  for (const char* outside : {"8.8.8.8", "172.32.0.1", "192.169.0.1", "2001:db8::1", "::2", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(rangesContain(s, outside)) << outside;
  }
}

// The user store follows XDG_DATA_HOME only when it is absolute, otherwise HOME/.local/share. It
// stays absolute even when neither variable is set.
TEST_F(SettingsTest, UserStoreFollowsXdgDataHome) {
  env_["XDG_DATA_HOME"] = "/var/dados";
  EXPECT_EQ(load(dir_ / "absent.conf").userStore, fs::path("/var/dados/zuzudid/certstore/CurrentUser/"));
  env_["XDG_DATA_HOME"] = "relativa";  // not absolute: ignored, as XDG says
  EXPECT_EQ(load(dir_ / "absent.conf").userStore, fs::path("/home/alguem/.local/share/zuzudid/certstore/CurrentUser/"));
  env_.erase("XDG_DATA_HOME");
  env_.erase("HOME");  // from the password database then
  EXPECT_TRUE(load(dir_ / "absent.conf").userStore.is_absolute());
}

// One file exercises the parser: ';' and '#' comment lines, a CRLF ending, a section name in mixed
// case, spaces around '=', a quoted value, and relative and absolute folders.
TEST_F(SettingsTest, GoodValuesFromTheFile) {
  const Settings s =
      load(writeConf("; comment\r\n"
                     "# another\n"
                     "[ZuzuDID]\n"
                     "password_key = Ab3$xyZ\n"
                     "PKCS11_MODULES=/usr/lib/softhsm/libsofthsm2.so:/opt/card.so\n"
                     "MACHINE_STORE=\"stores/machine\"\n"
                     "USER_STORE=/srv/user\n"
                     "ALLOWED_NETWORKS=10.1.2.3/8, 2001:db8::/32 ::ffff:203.0.113.0/120\n"
                     "PATH_MAP=C:\\=/srv/c/;\\\\server\\share\\=/mnt/share/\n"
                     "MAX_ENVELOPE_BYTES=64M\n"
                     "MAX_INFLATED_BYTES=2 GiB\n"
                     "MAX_PFX_BYTES=4096\n"
                     "MAX_CONNECTIONS=8\n"
                     "SHUTDOWN_GRACE_SECONDS=0\n"
                     "READ_TIMEOUT_SECONDS=86400\n"
                     "TEMP_RETENTION_HOURS=0\n"
                     "TEMP_KEEP_MAX_BYTES=900M\n"
                     "PORT=1\n"
                     "LISTEN_ADDRESS=::1\n"
                     "VALIDATOR_UPDATE_URL=https://example.invalid/x\n"));
  EXPECT_EQ(s.passwordKey, "Ab3$xyZ");
  // PKCS11_MODULES splits on ':' and keeps each module path as written, in the given order.
  EXPECT_EQ(s.pkcs11Modules, (std::vector<std::string>{"/usr/lib/softhsm/libsofthsm2.so", "/opt/card.so"}));
  // The quoted relative folder loses its quotes, joins the modules folder and gains a trailing
  // slash; the absolute one only gains the slash.
  EXPECT_EQ(s.machineStore, modules_ / "stores/machine/");
  EXPECT_EQ(s.userStore, fs::path("/srv/user/"));
  ASSERT_EQ(s.allowedNetworks.size(), 3u);
  EXPECT_EQ(s.allowedNetworks[0].toString(), "10.0.0.0/8");
  EXPECT_EQ(s.allowedNetworks[1].toString(), "2001:db8::/32");
  EXPECT_EQ(s.allowedNetworks[2].toString(), "203.0.113.0/24");
  // The configured list replaces the default ranges rather than adding to them, so loopback is no
  // longer allowed.
  EXPECT_FALSE(rangesContain(s, "127.0.0.1"));  // the list replaces the default
  EXPECT_TRUE(rangesContain(s, "203.0.113.9"));
  ASSERT_EQ(s.pathMap.size(), 2u);
  // PATH_MAP entries split on ';' and each one on its '='; the backslashes of a drive prefix and a
  // UNC share prefix stay exactly as written.
  EXPECT_EQ(s.pathMap[0], (std::pair<std::string, std::string>{"C:\\", "/srv/c/"}));
  EXPECT_EQ(s.pathMap[1], (std::pair<std::string, std::string>{"\\\\server\\share\\", "/mnt/share/"}));
  // Size suffixes count in 1024s whatever their spelling: 64M is 64 << 20 and "2 GiB", with a
  // space, is 2 << 30.
  EXPECT_EQ(s.maxEnvelopeBytes, 64ull << 20);
  EXPECT_EQ(s.maxInflatedBytes, 2ull << 30);
  EXPECT_EQ(s.maxPfxBytes, 4096u);
  EXPECT_EQ(s.maxConnections, 8u);
  // Zero is accepted for the grace period and the retention hours, unlike READ_TIMEOUT_SECONDS,
  // whose zero is refused further down.
  EXPECT_EQ(s.shutdownGraceSeconds, 0u);
  EXPECT_EQ(s.readTimeoutSeconds, 86400u);
  EXPECT_EQ(s.tempRetentionHours, 0u);
  EXPECT_EQ(s.tempKeepMaxBytes, 900ull << 20);
  EXPECT_EQ(s.port, 1);
  EXPECT_EQ(s.listenAddress, "::1");
  EXPECT_EQ(s.validatorUpdateUrl, "https://example.invalid/x");
}

// Keys before any section header count as zuzudid keys, while a key under another section is
// ignored with exactly one warning naming that section. 1K gives 1024.
TEST_F(SettingsTest, KeysOutsideAnySectionCountOtherSectionsDoNot) {
  std::vector<std::string> warnings;
  const Settings s = load(writeConf("PORT=2000\n[outra]\nMAX_CONNECTIONS=3\n[zuzudid]\nMAX_PFX_BYTES=1K\n"), &warnings);
  EXPECT_EQ(s.port, 2000);
  EXPECT_EQ(s.maxConnections, 4096u);
  EXPECT_EQ(s.maxPfxBytes, 1024u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("[outra]"), std::string::npos) << warnings[0];
}

// Each environment value replaces the file's: "none" empties the module list. An empty environment
// value counts as unset, so the file's 5M stands.
TEST_F(SettingsTest, EnvironmentBeatsTheFile) {
  env_["ZUZUDID_PORT"] = "30001";
  env_["ZUZUDID_PKCS11_MODULES"] = "none";
  env_["ZUZUDID_MAX_INFLATED_BYTES"] = "";  // empty: not set
  const Settings s = load(writeConf("[zuzudid]\nPORT=30000\nMAX_INFLATED_BYTES=5M\n"));
  EXPECT_EQ(s.port, 30001);
  EXPECT_TRUE(s.pkcs11Modules.empty());
  EXPECT_EQ(s.maxInflatedBytes, 5ull << 20);
}

// Warnings carry the line number: a misspelled key, a line without '=', and a repeated key, where
// the later value wins and PORT ends as 4.
TEST_F(SettingsTest, UnknownKeysAndOddLinesAreWarnedAbout) {
  std::vector<std::string> warnings;
  const Settings s = load(writeConf("[zuzudid]\nPROT=1\nsó texto\nPORT=3\nPORT=4\n"), &warnings);
  EXPECT_EQ(s.port, 4);
  ASSERT_EQ(warnings.size(), 3u);
  for (const char* expected :
       {"line 2: unknown key PROT", "line 3: not a KEY=VALUE line", "line 5: PORT was already set on line 4"}) {
    bool found = false;
    for (const auto& w : warnings) found = found || w.find(expected) != std::string::npos;
    EXPECT_TRUE(found) << expected;
  }
}

// Each bad value is tried from the file and from the environment. The message must name the key as
// given, with ZUZUDID_ from the environment, and quote the value, except for PASSWORD_KEY, whose
// text must not appear.
TEST_F(SettingsTest, BadValuesNameTheKey) {
  // Rows hit 0 and one past each top, a sign, suffixes on plain counts, "00" still being zero, 20
  // digits past 64 bits, and 17179869184G: 17179869184 is 2^34, and times G (2^30) it reaches
  // 2^64, one past the 64-bit range. Others are malformed networks, a PATH_MAP without '=', with a
  // relative target or an empty prefix, an empty module between '::', a host name for an address,
  // ftp and plain http update URLs, a long instance name, and password keys of 5 and 12
  // characters.
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"PORT", "0"},
      {"PORT", "65536"},
      {"PORT", "80x"},
      {"PORT", "-1"},
      {"MAX_CONNECTIONS", "0"},
      {"MAX_CONNECTIONS", "1000001"},
      {"MAX_BUSY_CALLS", "0"},
      {"MAX_BUSY_CALLS", "100001"},
      {"SHUTDOWN_GRACE_SECONDS", "3601"},
      {"READ_TIMEOUT_SECONDS", "0"},
      {"READ_TIMEOUT_SECONDS", "00"},
      {"READ_TIMEOUT_SECONDS", "86401"},
      {"READ_TIMEOUT_SECONDS", "1m"},
      {"TEMP_RETENTION_HOURS", "876001"},
      {"TEMP_RETENTION_HOURS", "72h"},
      {"TEMP_KEEP_MAX_BYTES", "0"},
      {"TEMP_KEEP_MAX_BYTES", "1 TB"},
      {"MAX_INFLATED_BYTES", "0"},
      {"MAX_INFLATED_BYTES", "1T"},
      {"MAX_INFLATED_BYTES", "K"},
      {"MAX_INFLATED_BYTES", "1.5G"},
      {"MAX_ENVELOPE_BYTES", "99999999999999999999"},
      {"MAX_PFX_BYTES", "17179869184G"},
      {"ALLOWED_NETWORKS", "10.0.0.0/33"},
      {"ALLOWED_NETWORKS", "10.0.0/8"},
      {"ALLOWED_NETWORKS", "::1/129"},
      {"PATH_MAP", "C:\\"},
      {"PATH_MAP", "C:\\=relative/"},
      {"PATH_MAP", "=/srv/"},
      {"PKCS11_MODULES", "/a.so::/b.so"},
      {"LISTEN_ADDRESS", "localhost"},
      {"VALIDATOR_UPDATE_URL", "ftp://x/"},
      {"VALIDATOR_UPDATE_URL", "http://updates.example/"},
      {"INSTANCE_NAME",
       "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz1234"},
      {"PASSWORD_KEY", "curta"},
      {"PASSWORD_KEY", "longa-demais"},
  };
  for (const auto& c : cases) {
    for (const bool fromEnv : {false, true}) {
      // env_ is cleared on every pass, so the environment value from the previous pass cannot mask
      // a file value.
      env_.clear();
      fs::path conf = dir_ / "absent.conf";
      if (fromEnv) {
        env_[std::string("ZUZUDID_") + c.key] = c.value;
      } else {
        conf = writeConf(std::string("[zuzudid]\n") + c.key + "=" + c.value + "\n");
      }
      try {
        load(conf);
        ADD_FAILURE() << c.key << "=" << c.value << " was accepted";
      } catch (const SettingsError& e) {
        const std::string msg = e.what();
        // The key is searched with its ZUZUDID_ prefix only when it came from the environment;
        // file messages use the bare key.
        EXPECT_NE(msg.find(fromEnv ? std::string("ZUZUDID_") + c.key : std::string(c.key)), std::string::npos) << msg;
        if (std::string(c.key) == "PASSWORD_KEY") {
          // A rejected password key must not be echoed back, so its value is searched for and has
          // to be missing.
          EXPECT_EQ(msg.find(c.value), std::string::npos) << "the key text leaked: " << msg;
        } else {
          EXPECT_NE(msg.find(c.value), std::string::npos) << msg;
        }
      }
    }
  }
}

// Without signature keys the profile is PKCS #7, the timestamp server, its user, its password file
// and the policy are empty, the TSA timeout is 15 seconds and the signature size is 0.
TEST_F(SettingsTest, SignatureSettingsDefaultToTodaysPkcs7) {
  const Settings s = load(dir_ / "absent.conf");
  EXPECT_EQ(s.signatureProfile, SignatureProfile::Pkcs7);
  EXPECT_TRUE(s.tsaUrl.empty());
  EXPECT_EQ(s.tsaTimeoutSeconds, 15u);
  EXPECT_TRUE(s.tsaUser.empty());
  EXPECT_TRUE(s.tsaPasswordFile.empty());
  EXPECT_TRUE(s.signaturePolicyOid.empty());
  EXPECT_TRUE(s.signaturePolicyDigest.empty());
  EXPECT_EQ(s.signatureSize, 0u);
}

// Good values of the signature keys, one combination per row, each from the file and from the
// environment.
TEST_F(SettingsTest, SignatureSettingsGoodValues) {
  // Mixed-case hex is accepted; it parses to 32 bytes, with 0x00 and 0x11 first and 0xFF at
  // indexes 15 and 31.
  const std::string digest = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  // Each row pairs key values with a check run on the loaded Settings. Profile names are accepted
  // in any case, as PAdES-B-B and PADES-B-LTA show.
  struct Case {
    std::vector<std::pair<std::string, std::string>> values;
    std::function<void(const Settings&)> check;
  } cases[] = {
      {{{"SIGNATURE_PROFILE", "pkcs7"}},
       [](const Settings& s) { EXPECT_EQ(s.signatureProfile, SignatureProfile::Pkcs7); }},
      {{{"SIGNATURE_PROFILE", "PAdES-B-B"}},
       [](const Settings& s) { EXPECT_EQ(s.signatureProfile, SignatureProfile::PadesBaselineB); }},
      {{{"SIGNATURE_PROFILE", "pades-b-t"}, {"TSA_URL", "https://tsa.example/tsa"}},
       [](const Settings& s) {
         EXPECT_EQ(s.signatureProfile, SignatureProfile::PadesBaselineT);
         EXPECT_EQ(s.tsaUrl, "https://tsa.example/tsa");
       }},
      {{{"SIGNATURE_PROFILE", "pades-b-lt"}, {"TSA_URL", "https://tsa.example/tsa"}},
       [](const Settings& s) { EXPECT_EQ(s.signatureProfile, SignatureProfile::PadesBaselineLt); }},
      {{{"SIGNATURE_PROFILE", "PADES-B-LTA"}, {"TSA_URL", "https://tsa.example/tsa"}},
       [](const Settings& s) { EXPECT_EQ(s.signatureProfile, SignatureProfile::PadesBaselineLta); }},
      {{{"REVOCATION_TIMEOUT_SECONDS", "600"}}, [](const Settings& s) { EXPECT_EQ(s.revocationTimeoutSeconds, 600u); }},
      {{{"REVOCATION_CACHE_FOLDER", "cache/ocsp"}},
       [this](const Settings& s) { EXPECT_EQ(s.revocationCacheFolder, modules_ / "cache/ocsp"); }},
      {{{"REVOCATION_CACHE_FOLDER", "/var/cache/zuzudid"}},
       [](const Settings& s) { EXPECT_EQ(s.revocationCacheFolder, "/var/cache/zuzudid"); }},
      {{{"TSA_URL", "http://127.0.0.1:8080/"}},
       [](const Settings& s) { EXPECT_EQ(s.tsaUrl, "http://127.0.0.1:8080/"); }},
      {{{"TSA_TIMEOUT_SECONDS", "1"}}, [](const Settings& s) { EXPECT_EQ(s.tsaTimeoutSeconds, 1u); }},
      {{{"TSA_TIMEOUT_SECONDS", "600"}}, [](const Settings& s) { EXPECT_EQ(s.tsaTimeoutSeconds, 600u); }},
      {{{"TSA_USER", "empresa"}},
       [](const Settings& s) {
         // TSA_USER alone is accepted; the password file stays empty when it is not given.
         EXPECT_EQ(s.tsaUser, "empresa");
         EXPECT_TRUE(s.tsaPasswordFile.empty());
       }},
      {{{"TSA_USER", "empresa"}, {"TSA_PASSWORD_FILE", "/etc/zuzudid/tsa-senha"}},
       [](const Settings& s) { EXPECT_EQ(s.tsaPasswordFile, fs::path("/etc/zuzudid/tsa-senha")); }},
      {{{"SIGNATURE_POLICY_OID", "2.16.76.1.7.1.11.1.1"}, {"SIGNATURE_POLICY_DIGEST", digest}},
       [](const Settings& s) {
         EXPECT_EQ(s.signaturePolicyOid, "2.16.76.1.7.1.11.1.1");
         ASSERT_EQ(s.signaturePolicyDigest.size(), 32u);
         EXPECT_EQ(s.signaturePolicyDigest[0], 0x00);
         EXPECT_EQ(s.signaturePolicyDigest[1], 0x11);
         EXPECT_EQ(s.signaturePolicyDigest[15], 0xFF);
         EXPECT_EQ(s.signaturePolicyDigest[31], 0xFF);
       }},
      {{{"SIGNATURE_POLICY_OID", "2.16.76.1.7.1.11.1.1"},
        {"SIGNATURE_POLICY_DIGEST", digest},
        {"SIGNATURE_POLICY_URI", "http://politicas.example/PA.der"}},
       [](const Settings& s) { EXPECT_EQ(s.signaturePolicyUri, "http://politicas.example/PA.der"); }},
      // A policy by name brings its identifier, digest and address from the published list.
      {{{"SIGNATURE_PROFILE", "pades-b-b"}, {"SIGNATURE_POLICY", "icp-brasil-ad-rb"}},
       [](const Settings& s) {
         // Naming a policy fills in its identifier, address and 32-byte digest with no
         // SIGNATURE_POLICY_OID or SIGNATURE_POLICY_DIGEST given.
         EXPECT_EQ(s.signaturePolicyOid, "2.16.76.1.7.1.11.1.2");
         EXPECT_EQ(s.signaturePolicyUri, "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RB_v1_2.der");
         ASSERT_EQ(s.signaturePolicyDigest.size(), 32u);
         EXPECT_EQ(s.signaturePolicyDigest[0], 0x84);
         EXPECT_EQ(s.signaturePolicyDigest[31], 0x3d);
       }},
      {{{"SIGNATURE_PROFILE", "pades-b-t"},
        {"TSA_URL", "http://127.0.0.1:8080/"},
        {"SIGNATURE_POLICY", "ICP-Brasil-AD-RT-v1.1"}},
       [](const Settings& s) {
         // Policy names match without regard to case, and a name may carry a version suffix such
         // as -v1.1, which picks that version's identifier and address.
         EXPECT_EQ(s.signaturePolicyOid, "2.16.76.1.7.1.12.1.1");
         EXPECT_EQ(s.signaturePolicyUri, "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RT_v1_1.der");
         ASSERT_EQ(s.signaturePolicyDigest.size(), 32u);
         EXPECT_EQ(s.signaturePolicyDigest[0], 0x95);
       }},
      {{{"SIGNATURE_PROFILE", "pades-b-lta"},
        {"TSA_URL", "http://127.0.0.1:8080/"},
        {"SIGNATURE_POLICY", "icp-brasil-ad-rc"}},
       [](const Settings& s) {
         EXPECT_EQ(s.signaturePolicyOid, "2.16.76.1.7.1.13.1.3");
         EXPECT_EQ(s.signaturePolicyUri, "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RC_v1_3.der");
       }},
      // A timestamped profile meets a policy that asks for less.
      {{{"SIGNATURE_PROFILE", "pades-b-t"},
        {"TSA_URL", "http://127.0.0.1:8080/"},
        {"SIGNATURE_POLICY", "icp-brasil-ad-rb"}},
       [](const Settings& s) { EXPECT_EQ(s.signaturePolicyOid, "2.16.76.1.7.1.11.1.2"); }},
      {{{"SIGNATURE_SIZE", "1024"}}, [](const Settings& s) { EXPECT_EQ(s.signatureSize, 1024u); }},
      {{{"SIGNATURE_SIZE", "1048576"}}, [](const Settings& s) { EXPECT_EQ(s.signatureSize, 1048576u); }},
  };
  // A SettingsError fails only its own row, with the message attached, so the remaining rows and
  // sources still run.
  for (const auto& c : cases) {
    for (const bool fromEnv : {false, true}) {
      // The trace label names the values and their source, so a failure tells whether the file or
      // the environment path broke.
      SCOPED_TRACE(valuesText(c.values, fromEnv));
      try {
        c.check(loadValues(c.values, fromEnv));
      } catch (const SettingsError& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

// Bad signature settings: single values out of their form, and keys that make sense only
// together. Each message names the key as it was given and says what is wrong.
TEST_F(SettingsTest, SignatureSettingsBadValuesNameTheKey) {
  // 64 hex digits make a well-formed digest, so a row using it fails only for the reason it names.
  const std::string digest(64, 'a');
  // Rows cover single bad values and bad combinations. These are timestamped profiles without
  // TSA_URL, a password file without TSA_USER, OID or digest alone, malformed OIDs (empty arc,
  // first arc 3, a single arc, trailing dot), digests of 63 or 66 digits, with a non-hex digit or
  // a 0x prefix, a named policy stronger than the profile, a named policy mixed with a manual OID,
  // and a URI without its OID or with spaces.
  struct Case {
    std::vector<std::pair<std::string, std::string>> values;
    const char* key;       // the key the message must name
    const char* expected;  // and the text that tells what is wrong
  } cases[] = {
      {{{"SIGNATURE_PROFILE", "pades"}},
       "SIGNATURE_PROFILE",
       "'pades' is not one of pkcs7, pades-b-b, pades-b-t, pades-b-lt, pades-b-lta"},
      {{{"SIGNATURE_PROFILE", "pades-b-ltv"}}, "SIGNATURE_PROFILE", "'pades-b-ltv' is not one of"},
      {{{"SIGNATURE_PROFILE", "pades-b-lt"}}, "SIGNATURE_PROFILE", "'pades-b-lt' needs TSA_URL"},
      {{{"SIGNATURE_PROFILE", "pades-b-lta"}}, "SIGNATURE_PROFILE", "'pades-b-lta' needs TSA_URL"},
      {{{"REVOCATION_TIMEOUT_SECONDS", "0"}},
       "REVOCATION_TIMEOUT_SECONDS",
       "'0' is not a number of seconds from 1 to 600"},
      {{{"SIGNATURE_PROFILE", "cades"}}, "SIGNATURE_PROFILE", "'cades' is not one of"},
      {{{"SIGNATURE_PROFILE", "pades-b-t"}}, "SIGNATURE_PROFILE", "'pades-b-t' needs TSA_URL"},
      {{{"TSA_URL", "ftp://tsa.example/"}}, "TSA_URL", "'ftp://tsa.example/' is not an http:// or https:// address"},
      {{{"TSA_URL", "tsa.example"}}, "TSA_URL", "is not an http:// or https:// address"},
      {{{"TSA_URL", "http:///tsa"}}, "TSA_URL", "is not an http:// or https:// address"},
      {{{"TSA_TIMEOUT_SECONDS", "0"}}, "TSA_TIMEOUT_SECONDS", "'0' is not a number of seconds from 1 to 600"},
      {{{"TSA_TIMEOUT_SECONDS", "601"}}, "TSA_TIMEOUT_SECONDS", "'601' is not a number of seconds from 1 to 600"},
      {{{"TSA_TIMEOUT_SECONDS", "-5"}}, "TSA_TIMEOUT_SECONDS", "'-5' is not a number of seconds from 1 to 600"},
      {{{"TSA_TIMEOUT_SECONDS", "15s"}}, "TSA_TIMEOUT_SECONDS", "'15s' is not a number of seconds from 1 to 600"},
      {{{"TSA_USER", "empresa:x"}}, "TSA_USER", "holds ':'"},
      {{{"TSA_PASSWORD_FILE", "/etc/zuzudid/tsa-senha"}}, "TSA_PASSWORD_FILE", "is set without TSA_USER"},
      {{{"SIGNATURE_POLICY_OID", "2.16.76.1.7.1.11.1.1"}},
       "SIGNATURE_POLICY_OID",
       "is set without SIGNATURE_POLICY_DIGEST"},
      {{{"SIGNATURE_POLICY_DIGEST", digest}}, "SIGNATURE_POLICY_DIGEST", "is set without SIGNATURE_POLICY_OID"},
      {{{"SIGNATURE_POLICY_OID", "2.16.76..1"}, {"SIGNATURE_POLICY_DIGEST", digest}},
       "SIGNATURE_POLICY_OID",
       "'2.16.76..1' is not an object identifier"},
      {{{"SIGNATURE_POLICY_OID", "3.1"}, {"SIGNATURE_POLICY_DIGEST", digest}},
       "SIGNATURE_POLICY_OID",
       "'3.1' is not an object identifier"},
      {{{"SIGNATURE_POLICY_OID", "2"}, {"SIGNATURE_POLICY_DIGEST", digest}},
       "SIGNATURE_POLICY_OID",
       "'2' is not an object identifier"},
      {{{"SIGNATURE_POLICY_OID", "2.16.76.1.7.1.11.1.1."}, {"SIGNATURE_POLICY_DIGEST", digest}},
       "SIGNATURE_POLICY_OID",
       "is not an object identifier"},
      {{{"SIGNATURE_POLICY_OID", "1.2"}, {"SIGNATURE_POLICY_DIGEST", std::string(63, 'a')}},
       "SIGNATURE_POLICY_DIGEST",
       "is not a SHA-256 value (64 hexadecimal digits)"},
      {{{"SIGNATURE_POLICY_OID", "1.2"}, {"SIGNATURE_POLICY_DIGEST", std::string(66, 'a')}},
       "SIGNATURE_POLICY_DIGEST",
       "is not a SHA-256 value (64 hexadecimal digits)"},
      {{{"SIGNATURE_POLICY_OID", "1.2"}, {"SIGNATURE_POLICY_DIGEST", std::string(63, 'a') + "g"}},
       "SIGNATURE_POLICY_DIGEST",
       "is not a SHA-256 value (64 hexadecimal digits)"},
      {{{"SIGNATURE_POLICY_OID", "1.2"}, {"SIGNATURE_POLICY_DIGEST", "0x" + std::string(62, 'a')}},
       "SIGNATURE_POLICY_DIGEST",
       "is not a SHA-256 value (64 hexadecimal digits)"},
      {{{"SIGNATURE_PROFILE", "pades-b-b"}, {"SIGNATURE_POLICY", "icp-brasil-ad-xx"}},
       "SIGNATURE_POLICY",
       "'icp-brasil-ad-xx' is not one of icp-brasil-ad-rb, "},
      {{{"SIGNATURE_POLICY", "icp-brasil-ad-rb"}},
       "SIGNATURE_POLICY",
       "'icp-brasil-ad-rb' needs SIGNATURE_PROFILE pades-b-b or a stronger one (it is pkcs7)"},
      {{{"SIGNATURE_PROFILE", "pades-b-b"}, {"SIGNATURE_POLICY", "icp-brasil-ad-rt"}},
       "SIGNATURE_POLICY",
       "'icp-brasil-ad-rt' needs SIGNATURE_PROFILE pades-b-t or a stronger one (it is pades-b-b)"},
      {{{"SIGNATURE_PROFILE", "pades-b-lt"},
        {"TSA_URL", "http://127.0.0.1:8080/"},
        {"SIGNATURE_POLICY", "icp-brasil-ad-ra"}},
       "SIGNATURE_POLICY",
       "'icp-brasil-ad-ra' needs SIGNATURE_PROFILE pades-b-lta or a stronger one (it is pades-b-lt)"},
      {{{"SIGNATURE_PROFILE", "pades-b-b"},
        {"SIGNATURE_POLICY", "icp-brasil-ad-rb"},
        {"SIGNATURE_POLICY_OID", "2.16.76.1.7.1.11.1.1"},
        {"SIGNATURE_POLICY_DIGEST", digest}},
       "SIGNATURE_POLICY",
       "names a policy whole: leave SIGNATURE_POLICY_OID"},
      {{{"SIGNATURE_POLICY_URI", "http://politicas.example/PA.der"}},
       "SIGNATURE_POLICY_URI",
       "is set without SIGNATURE_POLICY_OID"},
      {{{"SIGNATURE_POLICY_OID", "1.2"}, {"SIGNATURE_POLICY_DIGEST", digest}, {"SIGNATURE_POLICY_URI", "ftp://x/PA"}},
       "SIGNATURE_POLICY_URI",
       "'ftp://x/PA' is not an http:// or https:// address"},
      {{{"SIGNATURE_POLICY_OID", "1.2"},
        {"SIGNATURE_POLICY_DIGEST", digest},
        {"SIGNATURE_POLICY_URI", "http://x/PA da política.der"}},
       "SIGNATURE_POLICY_URI",
       "is not an http:// or https:// address"},
      {{{"SIGNATURE_SIZE", "1023"}}, "SIGNATURE_SIZE", "'1023' is not a number of bytes from 1024 to 1048576"},
      {{{"SIGNATURE_SIZE", "1048577"}}, "SIGNATURE_SIZE", "is not a number of bytes from 1024 to 1048576"},
      {{{"SIGNATURE_SIZE", "8K"}}, "SIGNATURE_SIZE", "'8K' is not a number of bytes"},
  };
  for (const auto& c : cases) {
    for (const bool fromEnv : {false, true}) {
      // Each source gets its own trace label, so a failing row shows whether the file or the
      // environment path produced it.
      SCOPED_TRACE(valuesText(c.values, fromEnv));
      try {
        loadValues(c.values, fromEnv);
        ADD_FAILURE() << "accepted";
      } catch (const SettingsError& e) {
        const std::string msg = e.what();
        // From the file: "zuzudid.conf line N: KEY..."; from the environment: "environment: ZUZUDID_KEY...".
        const std::string named = fromEnv ? std::string("environment: ZUZUDID_") + c.key : std::string(c.key);
        EXPECT_NE(msg.find(named), std::string::npos) << msg;
        if (!fromEnv) {
          // rfind from position 0 checks that a file message starts with "zuzudid.conf line ",
          // which places the line number before the key.
          EXPECT_EQ(msg.rfind("zuzudid.conf line ", 0), 0u) << msg;
        }
        EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
      }
    }
  }
}

// A zero read timeout gets a message giving its reason, not the plain range message, and 1 is the
// smallest value accepted.
TEST_F(SettingsTest, ReadTimeoutOfZeroIsRefusedWithItsReason) {
  env_["ZUZUDID_READ_TIMEOUT_SECONDS"] = "0";
  try {
    load(dir_ / "absent.conf");
    FAIL() << "READ_TIMEOUT_SECONDS=0 was accepted";
  } catch (const SettingsError& e) {
    EXPECT_STREQ(e.what(),
                 "environment: ZUZUDID_READ_TIMEOUT_SECONDS: '0' is not allowed: a client that stops in the middle "
                 "of a message would hold its connection forever (give a number of seconds from 1 to 86400)");
  }
  env_["ZUZUDID_READ_TIMEOUT_SECONDS"] = "1";
  EXPECT_EQ(load(dir_ / "absent.conf").readTimeoutSeconds, 1u);
}

// The value is accepted although its UTF-8 bytes far exceed its characters, so the length rule
// counts code points.
TEST_F(SettingsTest, PasswordKeyCountsCharactersNotBytes) {
  env_["ZUZUDID_PASSWORD_KEY"] = "Çãõéü€x";  // 7 characters, 15 bytes of UTF-8
  EXPECT_EQ(load(dir_ / "absent.conf").passwordKey, "Çãõéü€x");
}

// A folder at the settings path is an error, unlike a missing file, which silently gives defaults.
TEST_F(SettingsTest, AFolderInPlaceOfTheFileIsAnError) {
  fs::create_directories(dir_ / "zuzudid.conf");
  EXPECT_THROW(load(dir_ / "zuzudid.conf"), SettingsError);
}

TEST(NetworkRangeTest, ParseAndContains) {
  const NetworkRange host = NetworkRange::parse("192.0.2.7");
  EXPECT_EQ(host.prefixLength, 32u);
  unsigned char a[16];
  inet_pton(AF_INET, "192.0.2.7", a);
  EXPECT_TRUE(host.contains(a, false));
  inet_pton(AF_INET, "192.0.2.8", a);
  EXPECT_FALSE(host.contains(a, false));
  const NetworkRange all = NetworkRange::parse("0.0.0.0/0");
  EXPECT_TRUE(all.contains(a, false));
  inet_pton(AF_INET6, "2001:db8::1", a);
  EXPECT_FALSE(all.contains(a, true));
  EXPECT_TRUE(NetworkRange::parse("::/0").contains(a, true));
  EXPECT_THROW(NetworkRange::parse(""), std::invalid_argument);
  EXPECT_THROW(NetworkRange::parse("10.0.0.0/"), std::invalid_argument);
}

// The folder keeps a trailing '/', so filename() is empty. It must be the build folder holding
// settings_test, and executablePath must be that folder plus the binary's name.
TEST(ExecutableFolderTest, IsTheFolderOfThisTestProgram) {
  const fs::path folder = executableFolder();
  EXPECT_EQ(folder.filename(), "");  // trailing "/"
  EXPECT_TRUE(fs::exists(folder / "settings_test"));
  EXPECT_EQ(fs::canonical(folder), fs::canonical(ZUZUDID_BIN_DIR));
  EXPECT_EQ(fs::path(executablePath()), folder / "settings_test");
}

// Uses the real process environment. A bad port throws and caches nothing, so the next call reads
// again. Eight threads then race on the first good load and must all get the same object.
TEST(CurrentSettingsTest, LoadsOnceFromTheEnvironmentAndRetriesAfterABadValue) {
  ASSERT_EQ(setenv("ZUZUDID_PORT", "99999", 1), 0);
  EXPECT_THROW(currentSettings(), SettingsError);
  ASSERT_EQ(setenv("ZUZUDID_PORT", "40123", 1), 0);
  const Settings* seen[8] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &currentSettings(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen[0]->port, 40123);
  // Every thread must see the very same object, not merely equal values, so the load ran once.
  for (const Settings* s : seen) EXPECT_EQ(s, seen[0]);
  ASSERT_EQ(setenv("ZUZUDID_PORT", "40124", 1), 0);
  // Changing ZUZUDID_PORT after a good load has no effect, since the cached settings are kept for
  // the rest of the process.
  EXPECT_EQ(currentSettings().port, 40123);  // read once
  // Unsetting the variable keeps it from reaching later tests in this process; the cached settings
  // remain.
  unsetenv("ZUZUDID_PORT");
}
