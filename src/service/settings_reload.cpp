/*
 * Compares the settings before and after a reload, key by key, and applies to the running server
 * what can change while it runs. keys() pairs each setting name with whether it waits for the next
 * start and how two Settings are compared for it; changedKeys and takesEffectAtNextStart both read
 * that list. reloadSettings reloads the settings, then pushes the new limits, allowed networks and
 * audit file to whichever running parts ReloadTargets names. It refreshes the certificate stores
 * and logs which changed keys are in force now and which wait for a restart.
 */
#include "service/settings_reload.h"

#include <functional>

#include "certificates/store/certstore.h"
#include "datasnap/server.h"
#include "remote/audit_trail.h"
#include "service/http_door.h"
#include "service/status_listener.h"
#include "support/log.h"

namespace zuzudid::service {
namespace {

using support::logMessage;
using support::LogPriority;

// The networks are compared through their text, so two lists count as the same only when their
// texts match in the same order.
std::vector<std::string> networkTexts(const std::vector<NetworkRange>& networks) {
  std::vector<std::string> texts;
  texts.reserve(networks.size());
  for (const NetworkRange& n : networks) texts.push_back(n.toString());
  return texts;
}

// A setting's name as it appears in the log, whether the running server keeps the old value until
// it starts again, and the test that says whether two Settings agree on it.
struct Key {
  const char* name;
  bool nextStart;
  std::function<bool(const Settings&, const Settings&)> same;
};

template <typename Member>
Key key(const char* name, bool nextStart, Member member) {
  // Builds the comparison from a pointer to member, so each field's type must support operator==.
  return {name, nextStart, [member](const Settings& a, const Settings& b) { return a.*member == b.*member; }};
}

const std::vector<Key>& keys() {
  // The list is built once, on the first call, and then shared by every comparison and lookup.
  static const std::vector<Key> all = {
      key("PORT", true, &Settings::port),
      key("LISTEN_ADDRESS", true, &Settings::listenAddress),
      {"ALLOWED_NETWORKS", false,
       [](const Settings& a, const Settings& b) {
         return networkTexts(a.allowedNetworks) == networkTexts(b.allowedNetworks);
       }},
      key("MAX_CONNECTIONS", true, &Settings::maxConnections),
      key("MAX_BUSY_CALLS", true, &Settings::maxBusyCalls),
      key("MAX_CONNECTIONS_PER_ADDRESS", false, &Settings::maxConnectionsPerAddress),
      key("HANDSHAKE_TIMEOUT_SECONDS", false, &Settings::handshakeTimeoutSeconds),
      key("READ_TIMEOUT_SECONDS", false, &Settings::readTimeoutSeconds),
      key("SHUTDOWN_GRACE_SECONDS", true, &Settings::shutdownGraceSeconds),
      key("INSTANCE_NAME", true, &Settings::instanceName),
      {"METRICS_ADDRESS", true,
       [](const Settings& a, const Settings& b) {
         // Host and port form one name here, so a change to either one reports METRICS_ADDRESS;
         // HTTP_ADDRESS is compared the same way.
         return a.metricsHost == b.metricsHost && a.metricsPort == b.metricsPort;
       }},
      key("MAX_ENVELOPE_BYTES", true, &Settings::maxEnvelopeBytes),
      key("MAX_INFLATED_BYTES", false, &Settings::maxInflatedBytes),
      key("MAX_PFX_BYTES", false, &Settings::maxPfxBytes),
      key("TEMP_RETENTION_HOURS", true, &Settings::tempRetentionHours),
      key("TEMP_KEEP_MAX_BYTES", true, &Settings::tempKeepMaxBytes),
      key("PKCS11_MODULES", false, &Settings::pkcs11Modules),
      key("MACHINE_STORE", false, &Settings::machineStore),
      key("USER_STORE", false, &Settings::userStore),
      key("PASSWORD_KEY", false, &Settings::passwordKey),
      key("PATH_MAP", false, &Settings::pathMap),
      key("PFX_FOLDERS", false, &Settings::pfxFolders),
      key("SIGN_WITH_EXPIRED_CERTIFICATES", false, &Settings::signWithExpiredCertificates),
      key("SIGNATURE_PROFILE", false, &Settings::signatureProfile),
      key("TSA_URL", false, &Settings::tsaUrl),
      key("TSA_TIMEOUT_SECONDS", false, &Settings::tsaTimeoutSeconds),
      key("TSA_USER", false, &Settings::tsaUser),
      key("TSA_PASSWORD_FILE", false, &Settings::tsaPasswordFile),
      key("TSA_CA_FILE", false, &Settings::tsaCaFile),
      key("SIGNATURE_POLICY", false, &Settings::signaturePolicyName),
      key("SIGNATURE_POLICY_OID", false, &Settings::signaturePolicyOid),
      key("SIGNATURE_POLICY_DIGEST", false, &Settings::signaturePolicyDigest),
      key("SIGNATURE_POLICY_URI", false, &Settings::signaturePolicyUri),
      key("SIGNATURE_SIZE", false, &Settings::signatureSize),
      key("REVOCATION_TIMEOUT_SECONDS", false, &Settings::revocationTimeoutSeconds),
      key("REVOCATION_CACHE_FOLDER", false, &Settings::revocationCacheFolder),
      key("AUDIT_FILE", false, &Settings::auditFile),
      key("VALIDATOR_UPDATE_URL", true, &Settings::validatorUpdateUrl),
      {"HTTP_ADDRESS", true,
       [](const Settings& a, const Settings& b) { return a.httpHost == b.httpHost && a.httpPort == b.httpPort; }},
      key("HTTP_TLS_CERT_FILE", true, &Settings::httpTlsCertFile),
      key("HTTP_TLS_KEY_FILE", true, &Settings::httpTlsKeyFile),
      key("HTTP_API_KEYS_FILE", true, &Settings::httpApiKeysFile),
  };
  return all;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  // Joins the words with commas: {"PORT", "AUDIT_FILE"} becomes "PORT, AUDIT_FILE", and an empty
  // list becomes "".
  for (const std::string& w : words) text += (text.empty() ? "" : ", ") + w;
  return text;
}

bool sameStores(const certstore::StoreConfig& a, const certstore::StoreConfig& b) {
  // Only these four fields decide whether the stores must be rebuilt.
  return a.machineStore == b.machineStore && a.userStore == b.userStore && a.pkcs11Modules == b.pkcs11Modules &&
         a.maxPfxBytes == b.maxPfxBytes;
}

// The stores follow the new settings; the token modules are loaded again when they changed or
// one of them had failed (a module fixed since). Loading them again forgets the PINs the tokens
// had accepted, so unchanged modules that all work are kept.
void reloadStores(const Settings& settings) {
  const certstore::StoreConfig wanted = certstore::StoreConfig::fromSettings(settings);
  const std::vector<std::string> failures = certstore::tokenModuleFailures();
  // Leaving early keeps the loaded token modules, together with the PINs they have accepted, when
  // nothing relevant changed and no module had failed.
  if (sameStores(wanted, certstore::storeConfig()) && failures.empty()) return;
  certstore::setStoreConfig(wanted);
  logMessage(LogPriority::Info, failures.empty() ? "settings reloaded: the certificate stores follow the new settings"
                                                 : "settings reloaded: the token modules were loaded again (" +
                                                       std::to_string(failures.size()) + " had failed)");
}

}  // namespace

std::vector<std::string> changedKeys(const Settings& before, const Settings& after) {
  std::vector<std::string> changed;
  for (const Key& k : keys())
    if (!k.same(before, after)) changed.emplace_back(k.name);
  return changed;
}

bool takesEffectAtNextStart(const std::string& name) {
  for (const Key& k : keys())
    if (name == k.name) return k.nextStart;
  // A name that is not in the list counts as taking effect now.
  return false;
}

bool reloadSettings(const ReloadTargets& targets) {
  try {
    const Settings& before = currentSettings();
    std::vector<std::string> warnings;
    // If this throws, nothing has been applied yet and the previous settings stay in force.
    const Settings& after = reloadCurrentSettings(&warnings);
    for (const std::string& w : warnings) logMessage(LogPriority::Warning, "settings: " + w);

    // A target may be null, for example when no metrics or HTTP address was configured, and is
    // then skipped.
    if (targets.server != nullptr) targets.server->changeLimits(datasnap::ServerOptions::fromSettings(after));
    if (targets.status != nullptr) targets.status->changeAllowedNetworks(after.allowedNetworks);
    if (targets.door != nullptr) targets.door->changeAllowedNetworks(after.allowedNetworks);
    if (targets.audit != nullptr) targets.audit->changeFile(after.auditFile);
    reloadStores(after);

    std::vector<std::string> now, later;
    // Each changed key goes to now or later according to its nextStart flag in keys().
    for (const std::string& k : changedKeys(before, after)) (takesEffectAtNextStart(k) ? later : now).push_back(k);
    // When only restart-bound keys changed, this line says "nothing changed" and the warning below
    // names those keys.
    logMessage(LogPriority::Info, "settings reloaded: " + (now.empty() ? std::string("nothing changed")
                                                                       : "in force for new calls: " + joined(now)));
    if (!later.empty())
      logMessage(LogPriority::Warning, "settings reloaded: " + joined(later) +
                                           " changed, which takes effect only when the service starts again");
    return true;
  } catch (const std::exception& e) {
    // Any exception is logged and reported as false rather than passed on, so a bad reload never
    // stops the service.
    logMessage(LogPriority::Error, std::string("settings not reloaded, the previous ones stay in force: ") + e.what());
    return false;
  }
}

}  // namespace zuzudid::service
