// The settings of the audit file and the monitoring listener.
#include <gtest/gtest.h>

#include <map>

#include "settings/settings.h"

namespace {

using zuzudid::Settings;
using zuzudid::SettingsError;

// The settings file does not exist, so every value comes from the map through the lookup. HOME is
// supplied only when the map lacks it, and any other missing name reads as unset.
Settings loadWith(const std::map<std::string, std::string>& env) {
  return Settings::load("/nonexistent/zuzudid.conf", "/opt/zuzudid/",
                        [&](const std::string& name) -> std::optional<std::string> {
                          if (auto it = env.find(name); it != env.end()) return it->second;
                          if (name == "HOME") return std::string("/home/teste");
                          return std::nullopt;
                        });
}

// With no keys set, an empty audit path, port 0 and an empty host are the state in which
// monitoring is off.
TEST(MonitoringSettings, OffByDefault) {
  const Settings s = loadWith({});
  EXPECT_TRUE(s.auditFile.empty());
  EXPECT_EQ(s.metricsPort, 0);
  EXPECT_TRUE(s.metricsHost.empty());
}

TEST(MonitoringSettings, MetricsAddressTakesIPv4AndBracketedIPv6) {
  struct Case {
    const char* value;
    const char* host;
    std::uint16_t port;
  } cases[] = {{"127.0.0.1:19542", "127.0.0.1", 19542}, {"[::1]:9100", "::1", 9100}, {"0.0.0.0:1", "0.0.0.0", 1}};
  for (const Case& c : cases) {
    const Settings s = loadWith({{"ZUZUDID_METRICS_ADDRESS", c.value}});
    EXPECT_EQ(s.metricsHost, c.host) << c.value;
    EXPECT_EQ(s.metricsPort, c.port) << c.value;
  }
}

// Each value must throw SettingsError naming the key: a bare port, a host name, unbracketed IPv6,
// a missing, zero or over-65535 port, no port at all, and trailing text.
TEST(MonitoringSettings, BadMetricsAddressesNameTheKey) {
  for (const char* bad : {"19542", "localhost:19542", "::1:19542", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000",
                          "[::1]", "127.0.0.1:19542x"}) {
    try {
      loadWith({{"ZUZUDID_METRICS_ADDRESS", bad}});
      ADD_FAILURE() << bad << " was accepted";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find("ZUZUDID_METRICS_ADDRESS"), std::string::npos) << e.what();
    }
  }
}

// Absolute paths stay as given. Relative ones join the modules folder passed to load and are
// normalized, so logs/../audit.jsonl becomes /opt/zuzudid/audit.jsonl. A path ending in '/' names
// a folder and throws.
TEST(MonitoringSettings, AuditFileCountsFromTheModulesFolder) {
  EXPECT_EQ(loadWith({{"ZUZUDID_AUDIT_FILE", "/var/log/zuzudid/audit.jsonl"}}).auditFile,
            "/var/log/zuzudid/audit.jsonl");
  EXPECT_EQ(loadWith({{"ZUZUDID_AUDIT_FILE", "logs/../audit.jsonl"}}).auditFile, "/opt/zuzudid/audit.jsonl");
  EXPECT_THROW(loadWith({{"ZUZUDID_AUDIT_FILE", "/var/log/zuzudid/"}}), SettingsError);
}

}  // namespace
