/*
 * Probes whether the service account can run the server with the current settings. It covers the
 * settings file, the folders it writes, certificate stores and PFX folders, the audit file,
 * PKCS#11 modules, certificate expiry, a test signature and both listening ports. Each probe
 * returns a CheckResult that checkLine renders as one line. runSelfCheck orders them so that
 * probes needing settings are reported as not checked when loading fails. When root checks another
 * account, runSelfCheckAsAccount forks a child that takes that account's ids, runs the probes and
 * sends their lines back over a pipe, with its exit status saying whether all held.
 */
#include "service/self_check.h"

#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <system_error>

#include "certificates/store/validity.h"
#include "pdf/litepdf_binding.h"
#include "remote/zuzudid_metodos.h"
#include "service/certificate_expiry.h"
#include "service/instance_guard.h"
#include "service/signing_self_test.h"
#include "support/errors.h"
#include "support/file_descriptor.h"

namespace zuzudid::service {
namespace {

namespace fs = std::filesystem;

// An ok result carries no remedy; checkLine shows a remedy only for failures and warnings.
CheckResult ok(std::string item, std::string detail) { return {std::move(item), true, std::move(detail), {}}; }

CheckResult fail(std::string item, std::string detail, std::string remedy) {
  return {std::move(item), false, std::move(detail), std::move(remedy)};
}

// Adds one trailing slash when missing: "/opt/z" gives "/opt/z/", and "" gives "/".
std::string folderText(const fs::path& folder) {
  std::string s = folder.string();
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// Strips every trailing slash but keeps a lone root: "/var/x//" gives "/var/x", and "/" stays "/".
std::string withoutSlash(const fs::path& folder) {
  std::string s = folder.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string ownerSpec(const ServiceAccount& a) { return a.name + ":" + a.groupName; }

// R_OK|W_OK|X_OK gives "read, write and enter", W_OK|X_OK gives "write and enter", R_OK|W_OK gives
// "read and write".
std::string accessText(int mode) {
  std::string s;
  if (mode & R_OK) s += "read";
  if (mode & W_OK) s += s.empty() ? "write" : (mode & X_OK) ? ", write" : " and write";
  if (mode & X_OK) s += s.empty() ? "enter" : " and enter";
  return s;
}

// "" when the account may; else why not, as a sentence part.
std::string refusal(const ServiceAccount& a, const fs::path& path, int mode) {
  // accessError reports through fromBits whether its answer came only from the permission bits,
  // and the message then says so.
  bool fromBits = false;
  const int err = accessError(a, path, mode, &fromBits);
  if (err == 0) return {};
  return a.name + " cannot " + accessText(mode) + " " + path.string() + " (" + support::systemErrorText(err) + ")" +
         (fromBits ? " (judged from the permission bits; run the check as root to ask the system)" : "");
}

std::string ownerName(uid_t uid) {
  // Falls back to the numeric uid when no passwd entry names it.
  if (const auto* pw = ::getpwuid(uid); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return std::to_string(uid);
}

// 0 when a socket can be bound to host:port now, else the errno; -1 when host is no address.
int bindError(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // AI_NUMERICHOST and AI_NUMERICSERV forbid name lookups, so a host name fails resolution here
  // and yields -1.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only the first address returned is probed.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) return -1;
  int err = 0;
  if (const support::FileDescriptor socket(
          ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
      !socket) {
    // The errno of the failed socket() call becomes the result.
    err = errno;
  } else {
    const int one = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The SO_REUSEADDR set just before keeps connections lingering in TIME_WAIT from making a free
    // port look taken, so EADDRINUSE means a real listener.
    if (::bind(socket.get(), found->ai_addr, found->ai_addrlen) != 0) err = errno;
  }
  ::freeaddrinfo(found);
  return err;
}

// True when a running copy of this server holds the instance guard of settings.
bool serverRunning(const Settings& settings) {
  try {
    // An empty result from acquire means another process holds the guard. An error while trying
    // counts as not running, so the port is then blamed on another program.
    return !InstanceGuard::acquire(settings.instanceName);
  } catch (const std::exception&) {
    return false;
  }
}

// SoftHSM's configuration as the service would read it, when the account cannot: the remedy
// names the file's group (softhsm on Debian), which the account must join.
std::string softHsmRemedy(const ServiceAccount& account) {
  const char* fromEnv = std::getenv("SOFTHSM2_CONF");
  // An empty SOFTHSM2_CONF counts as unset and falls back to the default path.
  const fs::path conf = fromEnv != nullptr && *fromEnv != '\0' ? fs::path(fromEnv) : "/etc/softhsm/softhsm2.conf";
  struct stat st {};
  // No remedy when the file is absent or the account can read it; the caller then keeps its own
  // remedy alone.
  if (::stat(conf.c_str(), &st) != 0) return {};
  if (accessError(account, conf, R_OK) == 0) return {};
  const group* gr = ::getgrgid(st.st_gid);
  const std::string groupName = gr != nullptr && gr->gr_name != nullptr ? gr->gr_name : std::to_string(st.st_gid);
  return account.name + " cannot read SoftHSM's configuration " + conf.string() + ": usermod -a -G " + groupName + " " +
         account.name + " (then restart the service)";
}

unsigned unprivilegedPortStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  unsigned value = 1024;
  // An absent or unreadable kernel file leaves the usual limit of 1024.
  if (!(in >> value)) return 1024;
  return value;
}

}  // namespace

std::string checkLine(const CheckResult& r) {
  // FAIL wins over WARN when both flags are set; the prefixes are padded to six characters so the
  // items line up.
  std::string line = std::string(!r.ok ? "FAIL  " : r.warning ? "WARN  " : "ok    ") + r.item + ": " + r.detail;
  // A remedy is shown only with FAIL or WARN.
  if ((!r.ok || r.warning) && !r.remedy.empty()) line += "; fix: " + r.remedy;
  return line;
}

GetEnv environmentFor(const ServiceAccount& account) {
  // For another account, HOME is that account's home, and XDG_DATA_HOME is that home only for the
  // service account and unset for others. Every other variable, and all of them for the current
  // process, come from this process's environment. The values are captured by copy, so the
  // function outlives account.
  const bool same = account.isCurrentProcess();
  const bool serviceAccount = account.name == kServiceAccountName;
  const std::string home = account.home.string();
  return [same, serviceAccount, home](const std::string& name) -> std::optional<std::string> {
    if (!same && name == "HOME") return home;
    // The unit points XDG_DATA_HOME at the service account's home; other accounts use theirs.
    if (!same && name == "XDG_DATA_HOME") return serviceAccount ? std::optional<std::string>(home) : std::nullopt;
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
}

SettingsCheck checkSettings(const fs::path& modulesFolder, const ServiceAccount& account, const GetEnv& getEnv) {
  SettingsCheck check;
  // A missing file is no error: Settings::load then uses the defaults, and the detail says so.
  const fs::path conf = modulesFolder / "zuzudid.conf";
  std::error_code ec;
  if (fs::exists(conf, ec)) {
    // Readability is probed first, so an unreadable file gets a permission remedy instead of a
    // load error.
    if (std::string why = refusal(account, conf, R_OK); !why.empty()) {
      check.result =
          fail("settings", why, "chgrp " + account.groupName + " " + conf.string() + " && chmod 0640 " + conf.string());
      return check;
    }
  }
  std::vector<std::string> warnings;
  try {
    // Warnings are collected but only their count and the first are shown: three give "3
    // warning(s): <first>; ...".
    check.settings = Settings::load(conf, modulesFolder, getEnv, &warnings);
  } catch (const SettingsError& e) {
    check.result = fail("settings", e.what(), "correct the value in " + conf.string() + " or in the variable named");
    return check;
  }
  std::string detail =
      fs::exists(conf, ec) ? "valid (" + conf.string() + ")" : "valid (no " + conf.string() + ": the defaults)";
  if (!warnings.empty())
    detail += ", " + std::to_string(warnings.size()) + " warning(s): " + warnings.front() +
              (warnings.size() > 1 ? "; ..." : "");
  check.result = ok("settings", detail);
  return check;
}

CheckResult checkModulesFolder(const fs::path& modulesFolder, const ServiceAccount& account) {
  const std::string item = "modules folder";
  const std::string folder = withoutSlash(modulesFolder);
  // The service must write and enter the folder; read access is not asked for here.
  if (std::string why = refusal(account, folder, W_OK | X_OK); !why.empty())
    return fail(item, why,
                "chgrp " + account.groupName + " " + folder + " && chmod 1775 " + folder +
                    " (the service writes its sequence file and lock files there)");
  struct stat dir {};
  // A failed stat counts as not sticky, which skips the ownership test below.
  const bool sticky = ::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0;
  // Files the service reads and then replaces (SEQTMP.INI, atomically) or removes (the lock
  // file): in a sticky folder only their owner, or the folder's, may.
  for (const char* name : {"SEQTMP.INI", "aearqtemp.bin"}) {
    const fs::path file = modulesFolder / name;
    struct stat st {};
    // Files that are not there are skipped.
    if (::lstat(file.c_str(), &st) != 0) continue;
    if (std::string why = refusal(account, file, R_OK); !why.empty())
      return fail(item, why, "chown " + ownerSpec(account) + " " + file.string());
    // Mirrors the sticky rule: only the file's owner or the folder's owner may replace or remove
    // it.
    if (sticky && st.st_uid != account.uid && dir.st_uid != account.uid)
      return fail(item,
                  file.string() + " belongs to " + ownerName(st.st_uid) + ": in this sticky folder " + account.name +
                      " cannot replace it",
                  "chown " + ownerSpec(account) + " " + file.string());
  }
  return ok(item, folderText(modulesFolder) + " is writable by " + account.name);
}

CheckResult checkTempFolder(const fs::path& modulesFolder, const ServiceAccount& account) {
  const std::string item = "temp folder";
  const fs::path temp = modulesFolder / "temp";
  const std::string create = "install -d -m 0700 -o " + account.name + " -g " + account.groupName + " " + temp.string();
  std::error_code ec;
  const auto status = fs::status(temp, ec);
  // A status error also reads as not existing, so an unreachable path is reported as missing.
  if (!fs::exists(status))
    return fail(item, folderText(temp) + " does not exist (the server never creates it)", create);
  if (!fs::is_directory(status))
    return fail(item, temp.string() + " is not a folder", "replace it by a folder: " + create);
  // The account needs read, write and enter on the folder.
  if (std::string why = refusal(account, temp, R_OK | W_OK | X_OK); !why.empty())
    return fail(item, why, "chown " + ownerSpec(account) + " " + temp.string() + " && chmod 0700 " + temp.string());
  return ok(item, folderText(temp) + " is writable by " + account.name);
}

CheckResult checkStore(certstore::StoreLocation location, const Settings& settings, const ServiceAccount& account) {
  const bool machine = location == certstore::StoreLocation::LocalMachine;
  const std::string item = machine ? "machine store" : "user store";
  const fs::path folder = machine ? settings.machineStore : settings.userStore;
  const std::string name = folderText(folder);
  const std::string fix =
      "chown -R " + ownerSpec(account) + " " + withoutSlash(folder) + " && chmod 0700 " + withoutSlash(folder);
  std::error_code ec;
  // A folder known to be absent is an empty store; an error from exists falls through to the
  // access probe.
  if (!fs::exists(folder, ec) && !ec)
    return ok(item, name + " does not exist yet: an empty store (zuzudid certs import creates it)");
  if (std::string why = refusal(account, withoutSlash(folder), R_OK | X_OK); !why.empty()) return fail(item, why, fix);
  try {
    auto config = certstore::StoreConfig::fromSettings(settings);
    // Clearing the token modules keeps this probe from loading PKCS#11 libraries, which
    // checkTokenModules probes on its own.
    config.pkcs11Modules.clear();
    // Each store probe installs its own configuration before opening a store, so none relies on
    // what an earlier probe left set.
    certstore::setStoreConfig(config);
    const auto store = certstore::CertificateStore::open(location);
    return ok(item, name + ": " + std::to_string(store.size()) + " certificate(s), readable by " + account.name);
  } catch (const std::exception& e) {
    return fail(item, name + ": " + e.what(), fix);
  }
}

CheckResult checkPfxFolders(const Settings& settings, const fs::path& modulesFolder, const ServiceAccount& account) {
  const std::string item = "PFX folders";
  if (settings.pfxFolders.empty())
    return ok(item, "none (PFX_FOLDERS = none): PFX files only from the PATH_MAP folders");
  // Only this default folder may be missing, since it merely holds no PFX files; any other
  // configured folder must exist.
  const fs::path defaultFolder = (modulesFolder / "pfx/").lexically_normal();
  std::string found;
  for (const fs::path& folder : settings.pfxFolders) {
    const std::string name = folderText(folder);
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    if (!fs::exists(status)) {
      if (folder == defaultFolder) {
        found += (found.empty() ? "" : "; ") + name + " does not exist (no PFX files there)";
        continue;
      }
      return fail(item, name + " (PFX_FOLDERS) does not exist",
                  "create it (install -d -m 0750 -g " + account.groupName + " " + withoutSlash(folder) +
                      ") or correct PFX_FOLDERS");
    }
    if (!fs::is_directory(status)) return fail(item, withoutSlash(folder) + " is not a folder", "correct PFX_FOLDERS");
    if (std::string why = refusal(account, withoutSlash(folder), R_OK | X_OK); !why.empty())
      return fail(item, why,
                  "chgrp " + account.groupName + " " + withoutSlash(folder) + " && chmod 0750 " + withoutSlash(folder) +
                      " (the service reads the PFX files; only administrators write them)");
    // The details of all folders are joined with "; " into one ok line.
    found += (found.empty() ? "" : "; ") + name + " is readable by " + account.name;
  }
  return ok(item, found);
}

constexpr const char* kInstallModule =
    "install the module's package (opensc and pcscd for common cards) or correct PKCS11_MODULES";

CheckResult checkTokenModules(const Settings& settings, const ServiceAccount& account) {
  const std::string item = "PKCS#11 modules";
  if (settings.pkcs11Modules.empty()) return ok(item, "none configured (PKCS11_MODULES = none): no A3 tokens");
  std::string names;
  // Module names are joined with ':' for the detail, for example "a.so:b.so".
  for (const auto& m : settings.pkcs11Modules) names += (names.empty() ? "" : ":") + m;
  auto config = certstore::StoreConfig::fromSettings(settings);
  // Only the tokens count here: an empty folder path is an empty store.
  config.userStore.clear();
  CheckResult result;
  try {
    certstore::setStoreConfig(config);
    std::size_t onTokens = 0;
    {
      // The store lives only for the count and is gone before the module failures are read.
      const auto store = certstore::CertificateStore::open(certstore::StoreLocation::CurrentUser);
      // Only certificates whose key is on a token are counted.
      for (const auto& cert : store.certificates())
        if (cert->keyKind() == certstore::KeyKind::Token) ++onTokens;
    }
    // Any module that failed to load fails the item, even when others loaded.
    const std::vector<std::string> failures = certstore::tokenModuleFailures();
    if (failures.empty())
      result =
          ok(item, names + " loaded; " + std::to_string(onTokens) + " certificate(s) with a key on the tokens present");
    else {
      std::string why;
      for (const auto& f : failures) why += (why.empty() ? "" : "; ") + f;
      result = fail(item, why, kInstallModule);
    }
  } catch (const std::exception& e) {
    result = fail(item, names + ": " + e.what(), kInstallModule);
  }
  // A SoftHSM group remedy, when one applies, is put before the module remedy.
  if (!result.ok)
    if (std::string group = softHsmRemedy(account); !group.empty()) result.remedy = group + "; else " + result.remedy;
  // The modules are let go now, while every library is still loaded: some (SoftHSM2) crash when
  // finalised from the exit handlers.
  try {
    config.pkcs11Modules.clear();
    // A failure while letting the modules go leaves the result already decided unchanged.
    certstore::setStoreConfig(config);
  } catch (const std::exception&) {
  }
  return result;
}

std::vector<CheckResult> checkCertificateValidity(const Settings& settings) {
  const std::string item = "certificate validity";
  std::vector<CheckResult> results;
  // Unlike checkStore, the token modules stay configured, so certificates on tokens are surveyed
  // too.
  auto config = certstore::StoreConfig::fromSettings(settings);
  try {
    certstore::setStoreConfig(config);
    const CertificateSurvey survey = surveyCertificates();
    const std::time_t now = std::time(nullptr);
    for (const KeyedCertificate& k : survey.certificates) {
      const certstore::Validity validity = certstore::validityAt(*k.certificate, now);
      // Each certificate that is not valid now gets its own line.
      if (validity == certstore::Validity::Valid) continue;
      // A warning is still ok: checkLine prints WARN and the remedy, and allOk is not cleared.
      CheckResult r = ok(item, certstore::expiryNotice(k.store, *k.certificate, now));
      r.warning = true;
      r.remedy = validity == certstore::Validity::NotYetValid
                     ? "check the server's date and time; the certificate signs once its validity begins"
                     : "import the renewed certificate (zuzudid certs import), then zuzudid certs remove --expired";
      results.push_back(std::move(r));
    }
    // When every certificate is valid, one ok line gives the count, for example "4 certificate(s)
    // with a key, none expired or expiring within" kExpiryWarningDays "days".
    if (results.empty())
      results.push_back(ok(item, std::to_string(survey.certificates.size()) +
                                     " certificate(s) with a key, none expired or expiring within " +
                                     std::to_string(certstore::kExpiryWarningDays) + " days"));
  } catch (const std::exception& e) {
    results.push_back(fail(item, e.what(), "correct the store settings"));
  }
  // Token modules are let go while every library is still loaded (see checkTokenModules).
  try {
    config.pkcs11Modules.clear();
    certstore::setStoreConfig(config);
  } catch (const std::exception&) {
  }
  return results;
}

CheckResult checkPdfLibrary(const fs::path& modulesFolder) {
  const std::string item = "PDF library";
  // The library path is the directory text followed directly by the file name.
  const std::string directory = remote::litePDFDirectoryFor(folderText(modulesFolder));
  const std::string library = directory + pdf::kLitePDFLibraryName;
  std::error_code ec;
  // Presence is checked first, so a missing file gets a reinstall remedy instead of a signing
  // error.
  if (!fs::exists(library, ec))
    return fail(item, library + " is missing",
                "install " + std::string(pdf::kLitePDFLibraryName) + " beside the executable (reinstall the package)");
  // A real test signature, which proves the library loads and signs rather than merely exists.
  const SigningSelfTestResult r = signTestDocument(directory);
  if (!r.ok) return fail(item, library + ": " + r.detail, "reinstall the package, or rebuild and copy " + library);
  return ok(item, library + ": " + r.detail);
}

CheckResult checkPort(const Settings& settings, const ServiceAccount& account) {
  const std::string item = "port";
  const std::string where = settings.listenAddress + " port " + std::to_string(settings.port);
  // Judged from the account's uid rather than by binding, because the probes may run under another
  // identity (see runSelfCheckAsAccount).
  if (account.uid != 0 && settings.port < unprivilegedPortStart())
    return fail(item,
                account.name + " runs without privileges and cannot listen on " + where + " (below " +
                    std::to_string(unprivilegedPortStart()) + ")",
                "choose a PORT of 1024 or above (and tell the clients)");

  // bindError gives -1 when the host is no numeric address, 0 when the port is free, and otherwise
  // the errno.
  const int err = bindError(settings.listenAddress, settings.port);
  if (err < 0) return fail(item, settings.listenAddress + " is not an address", "correct LISTEN_ADDRESS");
  if (err == 0) return ok(item, where + " is free");
  // A taken port belongs to this server only when a running copy holds the instance guard.
  if (err == EADDRINUSE) {
    // Taken: by this server when a copy of it holds the instance guard.
    if (serverRunning(settings))
      return ok(item, where + " is in use by the running ZuzuDID (instance \"" + settings.instanceName + "\")");
    return fail(item, where + " is in use by another program",
                "stop that program (ss -ltnp shows which), or choose another PORT");
  }
  if (err == EADDRNOTAVAIL)
    return fail(item, settings.listenAddress + " is not an address of this machine", "correct LISTEN_ADDRESS");
  return fail(item, "cannot listen on " + where + " (" + support::systemErrorText(err) + ")",
              "choose another PORT or LISTEN_ADDRESS");
}

CheckResult checkMetricsAddress(const Settings& settings) {
  const std::string item = "metrics address";
  // A metrics port of 0 stands for no metrics address.
  if (settings.metricsPort == 0) return ok(item, "none (METRICS_ADDRESS is empty): no /health or /metrics");
  const std::string where = settings.metricsHost + " port " + std::to_string(settings.metricsPort);
  const int err = bindError(settings.metricsHost, settings.metricsPort);
  // Unlike checkPort, there is no privileged-port test here.
  if (err == 0) return ok(item, where + " is free");
  if (err < 0) return fail(item, settings.metricsHost + " is not an address", "correct METRICS_ADDRESS");
  if (err == EADDRINUSE && serverRunning(settings))
    return ok(item, where + " is in use by the running ZuzuDID (instance \"" + settings.instanceName + "\")");
  if (err == EADDRINUSE)
    return fail(item, where + " is in use by another program",
                "stop that program (ss -ltnp shows which), or choose another METRICS_ADDRESS");
  if (err == EADDRNOTAVAIL)
    return fail(item, settings.metricsHost + " is not an address of this machine", "correct METRICS_ADDRESS");
  return fail(item, "cannot listen on " + where + " (" + support::systemErrorText(err) + ")",
              "choose another METRICS_ADDRESS");
}

CheckResult checkAuditFile(const Settings& settings, const ServiceAccount& account) {
  const std::string item = "audit file";
  // An empty path means no audit file.
  if (settings.auditFile.empty()) return ok(item, "none (AUDIT_FILE is empty): audit entries go to the journal only");
  const fs::path& file = settings.auditFile;
  const fs::path folder = file.parent_path();
  const std::string fixFolder =
      "install -d -m 0750 -o " + account.name + " -g " + account.groupName + " " + folder.string();
  struct stat st {};
  // lstat sees a link as a link, so the regular-file test below rejects it.
  if (::lstat(file.c_str(), &st) != 0) {
    // Errors other than ENOENT fail with their errno text.
    if (errno != ENOENT) return fail(item, file.string() + ": " + support::systemErrorText(errno), fixFolder);
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
      // The default log folder is expected to appear at service start, so its absence is only a
      // warning; any other missing folder fails.
      if (withoutSlash(folder) == "/var/log/zuzudid") {
        CheckResult r = ok(item, folder.string() + "/ does not exist yet: systemd makes it when the service starts");
        r.warning = true;
        r.remedy = "start the service (LogsDirectory=zuzudid), or " + fixFolder;
        return r;
      }
      return fail(item, folder.string() + "/ does not exist", fixFolder + ", or correct AUDIT_FILE");
    }
    // Creating the file needs write and enter on its folder.
    if (std::string why = refusal(account, folder, W_OK | X_OK); !why.empty()) return fail(item, why, fixFolder);
    return ok(item, file.string() + " can be created by " + account.name);
  }
  if (!S_ISREG(st.st_mode))
    return fail(item, file.string() + " is not a regular file (the server never follows a link there)",
                "remove it, or correct AUDIT_FILE");
  const std::string fixFile = "chown " + ownerSpec(account) + " " + file.string() + " && chmod 0640 " + file.string();
  // When the probes run as the account itself, a real open gives the answer; otherwise refusal
  // judges the access.
  if (account.isCurrentProcess()) {
    // Opened as the server opens it, for appending; nothing is written.
    const support::FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
      return fail(
          item,
          account.name + " cannot open " + file.string() + " for appending (" + support::systemErrorText(errno) + ")",
          fixFile);
    return ok(item, file.string() + " opens for appending as " + account.name);
  }
  if (std::string why = refusal(account, file, W_OK); !why.empty()) return fail(item, why, fixFile);
  return ok(item, file.string() + " is writable by " + account.name);
}

std::vector<CheckResult> runSelfCheck(const SelfCheckOptions& options) {
  std::vector<CheckResult> results;
  // Settings are loaded first; whether they loaded decides which probes run.
  SettingsCheck settings = checkSettings(options.modulesFolder, options.account, options.getEnv);
  results.push_back(settings.result);
  results.push_back(checkModulesFolder(options.modulesFolder, options.account));
  results.push_back(checkTempFolder(options.modulesFolder, options.account));
  if (settings.settings) {
    results.push_back(checkStore(certstore::StoreLocation::LocalMachine, *settings.settings, options.account));
    results.push_back(checkStore(certstore::StoreLocation::CurrentUser, *settings.settings, options.account));
    results.push_back(checkPfxFolders(*settings.settings, options.modulesFolder, options.account));
    results.push_back(checkAuditFile(*settings.settings, options.account));
    results.push_back(checkTokenModules(*settings.settings, options.account));
    for (CheckResult& r : checkCertificateValidity(*settings.settings)) results.push_back(std::move(r));
  } else {
    // Each skipped probe still gets a FAIL line under its own item, so the output has the same
    // items either way.
    for (const char* item :
         {"machine store", "user store", "PFX folders", "audit file", "PKCS#11 modules", "certificate validity"})
      results.push_back(fail(item, "not checked: the settings are not valid", "correct the settings first"));
  }
  // The PDF library reads the settings too (the signature profile) when it signs.
  if (settings.settings) {
    results.push_back(checkPdfLibrary(options.modulesFolder));
    results.push_back(checkPort(*settings.settings, options.account));
    results.push_back(checkMetricsAddress(*settings.settings));
  } else {
    for (const char* item : {"PDF library", "port", "metrics address"})
      results.push_back(fail(item, "not checked: the settings are not valid", "correct the settings first"));
  }
  return results;
}

namespace {

SelfCheckRun collectSelfCheck(const SelfCheckOptions& options) {
  // allOk starts true and is cleared by any failure, never by a warning.
  SelfCheckRun run{{}, true};
  for (const CheckResult& r : runSelfCheck(options)) {
    run.lines.push_back(checkLine(r));
    run.allOk = run.allOk && r.ok;
  }
  return run;
}

// Retries after EINTR and goes on after short writes. Any other error or a zero write gives up
// silently, and the parent then gets fewer lines.
void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The child's side: becomes the account, runs the probes, writes their lines; its exit status
// says whether all held.
[[noreturn]] void checkInChild(const SelfCheckOptions& options, int out) {
  const ServiceAccount& a = options.account;
  // Groups and gid must be set while still root: once setresuid drops the uid, the process can no
  // longer change them.
  if (::setgroups(a.groups.size(), a.groups.data()) != 0 || ::setresgid(a.gid, a.gid, a.gid) != 0 ||
      ::setresuid(a.uid, a.uid, a.uid) != 0) {
    writeAll(out, "FAIL  account: cannot run the checks as " + a.name + ": " + support::systemErrorText(errno) + "\n");
    ::_exit(1);
  }
  // What the modules read of the environment (p11-kit's user configuration, for one) is the
  // account's.
  ::setenv("HOME", a.home.c_str(), 1);
  ::setenv("USER", a.name.c_str(), 1);
  ::setenv("LOGNAME", a.name.c_str(), 1);
  // Stays 1 when the probes throw, so the parent sees a failure.
  int status = 1;
  try {
    const SelfCheckRun run = collectSelfCheck(options);
    std::string text;
    for (const std::string& line : run.lines) text += line + "\n";
    writeAll(out, text);
    status = run.allOk ? 0 : 1;
  } catch (const std::exception& e) {
    writeAll(out, std::string("FAIL  check: ") + e.what() + "\n");
  }
  // No exit handlers: they belong to the parent (and some token modules crash in them).
  ::_exit(status);
}

}  // namespace

SelfCheckRun runSelfCheckAsAccount(const SelfCheckOptions& options) {
  // Without root the identity cannot be switched, so the probes run here and judge the other
  // account's access from permission bits. Probes for this process's own account also run here.
  if (::geteuid() != 0 || options.account.isCurrentProcess()) return collectSelfCheck(options);
  int ends[2];
  // O_CLOEXEC keeps the pipe ends out of any program the probes might execute.
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot make a pipe for the checks");
  support::FileDescriptor readEnd(ends[0]), writeEnd(ends[1]);
  // Flushed before fork, so the child starts with empty stream buffers and cannot repeat the
  // parent's pending output.
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::system_error(errno, std::generic_category(), "cannot start the checks as " + options.account.name);
  if (pid == 0) {
    // The child closes its copy of the read end; checkInChild never returns.
    readEnd.reset();
    checkInChild(options, writeEnd.get());
  }
  // The parent must close its write end, or read would never see end-of-file and the loop below
  // would block.
  writeEnd.reset();
  std::string text;
  char buffer[4096];
  // Reads until end-of-file, retrying after EINTR; a read error ends the loop like end-of-file.
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  // Reaps the child, retrying after EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  SelfCheckRun run;
  std::size_t start = 0;
  // Splits on newlines; a trailing fragment without '\n' is dropped.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    run.lines.push_back(text.substr(start, end - start));
  // Only a normal exit with status 0 counts as all passed; a signal or any other status fails.
  run.allOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // A child killed by a signal, such as a crashing module, gets an extra FAIL line that names the
  // signal.
  if (WIFSIGNALED(status))
    run.lines.push_back("FAIL  check: the checks as " + options.account.name + " ended by signal " +
                        std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")");
  return run;
}

}  // namespace zuzudid::service
