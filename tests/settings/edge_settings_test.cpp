// The settings of the server's edge: connections per address, the time for a first request, and
// the folders PFX files may come from.
#include <gtest/gtest.h>

#include <map>

#include "settings/settings.h"

using namespace zuzudid;
namespace fs = std::filesystem;

namespace {

// The settings file is missing, so only the given map feeds load. This helper has no HOME
// fallback, so the Defaults and Values tests pass HOME themselves.
Settings loadWith(const std::map<std::string, std::string>& env) {
  return Settings::load(fs::path(ZUZUDID_TEST_WORK) / "no-such.conf", "/opt/zuzudid/",
                        [&env](const std::string& name) -> std::optional<std::string> {
                          auto it = env.find(name);
                          if (it == env.end()) return std::nullopt;
                          return it->second;
                        });
}

// Returns the SettingsError text, or "no error" when loading succeeds, so a row can compare the
// whole message in one EXPECT_EQ.
std::string errorOf(const std::map<std::string, std::string>& env) {
  try {
    loadWith(env);
  } catch (const SettingsError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(EdgeSettings, Defaults) {
  const Settings s = loadWith({{"HOME", "/home/alguem"}});
  EXPECT_EQ(s.maxConnectionsPerAddress, 256u);
  EXPECT_EQ(s.maxBusyCalls, 64u);
  EXPECT_EQ(s.handshakeTimeoutSeconds, 10u);
  // With no key set, the only PFX folder is pfx/ under the modules folder given to load, with a
  // trailing slash.
  EXPECT_EQ(s.pfxFolders, std::vector<fs::path>{"/opt/zuzudid/pfx/"});
}

TEST(EdgeSettings, Values) {
  const Settings s = loadWith({{"HOME", "/home/alguem"},
                               {"ZUZUDID_MAX_CONNECTIONS_PER_ADDRESS", "4"},
                               {"ZUZUDID_MAX_BUSY_CALLS", "12"},
                               {"ZUZUDID_HANDSHAKE_TIMEOUT_SECONDS", "3600"},
                               {"ZUZUDID_PFX_FOLDERS", "certificados : /srv/pfx/../certs"}});
  EXPECT_EQ(s.maxConnectionsPerAddress, 4u);
  EXPECT_EQ(s.maxBusyCalls, 12u);
  EXPECT_EQ(s.handshakeTimeoutSeconds, 3600u);
  // The list is split on ':' and spaces around each item are dropped. A relative item joins the
  // modules folder, '..' is normalized, so /srv/pfx/../certs gives /srv/certs/, and each folder
  // gets a trailing slash.
  EXPECT_EQ(s.pfxFolders, (std::vector<fs::path>{"/opt/zuzudid/certificados/", "/srv/certs/"}));
  // The word None empties the list instead of naming a folder called None.
  EXPECT_TRUE(loadWith({{"HOME", "/h"}, {"ZUZUDID_PFX_FOLDERS", "None"}}).pfxFolders.empty());
}

// Each message starts with "environment:" and the full variable name, quotes the value as given
// and states the allowed range. An empty item between two ':' is refused rather than skipped.
TEST(EdgeSettings, BadValuesNameTheKey) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"ZUZUDID_MAX_CONNECTIONS_PER_ADDRESS", "0"}},
       "environment: ZUZUDID_MAX_CONNECTIONS_PER_ADDRESS: '0' is not a number from 1 to 100000"},
      {{{"ZUZUDID_MAX_CONNECTIONS_PER_ADDRESS", "muitas"}},
       "environment: ZUZUDID_MAX_CONNECTIONS_PER_ADDRESS: 'muitas' is not a number from 1 to 100000"},
      {{{"ZUZUDID_MAX_BUSY_CALLS", "0"}}, "environment: ZUZUDID_MAX_BUSY_CALLS: '0' is not a number from 1 to 100000"},
      {{{"ZUZUDID_HANDSHAKE_TIMEOUT_SECONDS", "0"}},
       "environment: ZUZUDID_HANDSHAKE_TIMEOUT_SECONDS: '0' is not a number of seconds from 1 to 3600"},
      {{{"ZUZUDID_HANDSHAKE_TIMEOUT_SECONDS", "3601"}},
       "environment: ZUZUDID_HANDSHAKE_TIMEOUT_SECONDS: '3601' is not a number of seconds from 1 to 3600"},
      {{{"ZUZUDID_PFX_FOLDERS", "/srv/a::/srv/b"}},
       "environment: ZUZUDID_PFX_FOLDERS: '/srv/a::/srv/b' holds an empty folder (separate folders with \":\")"},
  };
  // Comparing whole messages pins both the wording and the order of key, value and range.
  for (const auto& [env, message] : cases) EXPECT_EQ(errorOf(env), message);
}
