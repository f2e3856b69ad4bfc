#pragma once
// The self-check behind "zuzudid check": every precondition of running the server as a
// service, each probed on its own and answered with ok or FAIL, what was found and what to do.
// The probes are separate functions so that other reports (a health page) can use the ones
// they need.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "certificates/store/certstore.h"
#include "service/service_account.h"
#include "settings/settings.h"

namespace zuzudid::service {

struct CheckResult {
  std::string item;  // what was checked: "settings", "temp folder", ...
  bool ok = false;
  std::string detail;    // what was found
  std::string remedy;    // what to do about a failure or a warning
  bool warning = false;  // ok, but something needs the administrator soon
};

// "ok    <item>: <detail>", "WARN  <item>: <detail>; fix: <remedy>" or
// "FAIL  <item>: <detail>; fix: <remedy>".
std::string checkLine(const CheckResult& result);

using GetEnv = std::function<std::optional<std::string>(const std::string&)>;

// The process's environment as the service would see it when it runs as account: another
// account's own folders (HOME, and for the service account the XDG_DATA_HOME its unit sets)
// replace this process's.
GetEnv environmentFor(const ServiceAccount& account);

struct SettingsCheck {
  CheckResult result;
  std::optional<Settings> settings;  // when valid
};
// zuzudid.conf in the modules folder (readable by the account) and the ZUZUDID_* variables.
SettingsCheck checkSettings(const std::filesystem::path& modulesFolder, const ServiceAccount& account,
                            const GetEnv& getEnv);

// The account can create files in the modules folder (the sequence file SEQTMP.INI and the
// lock files), and the ones there already are its to replace.
CheckResult checkModulesFolder(const std::filesystem::path& modulesFolder, const ServiceAccount& account);
// temp/ exists (the server never makes it) and the account can list, create and remove files.
CheckResult checkTempFolder(const std::filesystem::path& modulesFolder, const ServiceAccount& account);
// The store folder of location can be read, by this process and by the account. Configures the
// store layer from settings, without token modules.
CheckResult checkStore(certstore::StoreLocation location, const Settings& settings, const ServiceAccount& account);
// The folders of PFX_FOLDERS can be listed and entered by the account. The default folder
// (pfx/ of the modules folder) may be missing: clients then name no PFX file there; a folder
// set in PFX_FOLDERS must exist.
CheckResult checkPfxFolders(const Settings& settings, const std::filesystem::path& modulesFolder,
                            const ServiceAccount& account);
// The PKCS#11 modules of the settings load and initialise; counts the certificates of the
// tokens present. Configures the store layer from settings. When a module fails and the
// account cannot read SoftHSM's configuration (SOFTHSM2_CONF, else /etc/softhsm/softhsm2.conf,
// readable by its group only), the remedy names the group the account must join.
CheckResult checkTokenModules(const Settings& settings, const ServiceAccount& account);
// One WARN line per certificate with a key, in the stores or on the tokens of the settings,
// that has expired, is not yet valid or has fewer than 30 days left; one ok line when none has.
// Configures the store layer from settings.
std::vector<CheckResult> checkCertificateValidity(const Settings& settings);
// The PDF library loads from the modules folder and signs a test page (signing_self_test.h).
CheckResult checkPdfLibrary(const std::filesystem::path& modulesFolder);
// The listening port is free, or held by a running copy of this server (its instance guard is
// taken), and the account may listen on it.
CheckResult checkPort(const Settings& settings, const ServiceAccount& account);
// METRICS_ADDRESS, when set, can be listened on (or is held by the running server).
CheckResult checkMetricsAddress(const Settings& settings);
// AUDIT_FILE, when set, can be opened for appending by the account, or created in its folder;
// nothing is written. The folder the systemd unit makes (/var/log/zuzudid/) may be missing
// before the first start: a warning.
CheckResult checkAuditFile(const Settings& settings, const ServiceAccount& account);

struct SelfCheckOptions {
  std::filesystem::path modulesFolder;  // with a trailing "/"
  ServiceAccount account;
  GetEnv getEnv;
};
// Every check, in the order "zuzudid check" prints them.
std::vector<CheckResult> runSelfCheck(const SelfCheckOptions& options);

// The lines of runSelfCheck and whether every check holds. Run as root for another account,
// the probes run in a child process that has become that account (its groups included), so
// that every probe — the stores, the token modules, the PDF library, the ports, the audit
// file — meets what the service will meet.
struct SelfCheckRun {
  std::vector<std::string> lines;
  bool allOk = false;
};
SelfCheckRun runSelfCheckAsAccount(const SelfCheckOptions& options);

}  // namespace zuzudid::service
