#include "service/self_check.h"

#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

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

CheckResult ok(std::string item, std::string detail) { return {std::move(item), true, std::move(detail), {}}; }

CheckResult fail(std::string item, std::string detail, std::string remedy) {
  return {std::move(item), false, std::move(detail), std::move(remedy)};
}

std::string folderText(const fs::path& folder) {
  std::string s = folder.string();
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

std::string withoutSlash(const fs::path& folder) {
  std::string s = folder.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string ownerSpec(const ServiceAccount& a) { return a.name + ":" + a.groupName; }

std::string accessText(int mode) {
  std::string s;
  if (mode & R_OK) s += "read";
  if (mode & W_OK) s += s.empty() ? "write" : (mode & X_OK) ? ", write" : " and write";
  if (mode & X_OK) s += s.empty() ? "enter" : " and enter";
  return s;
}

// "" when the account may; else why not, as a sentence part.
std::string refusal(const ServiceAccount& a, const fs::path& path, int mode) {
  bool fromBits = false;
  const int err = accessError(a, path, mode, &fromBits);
  if (err == 0) return {};
  return a.name + " cannot " + accessText(mode) + " " + path.string() + " (" + support::systemErrorText(err) + ")" +
         (fromBits ? " (judged from the permission bits; run the check as root to ask the system)" : "");
}

std::string ownerName(uid_t uid) {
  if (const auto* pw = ::getpwuid(uid); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return std::to_string(uid);
}

unsigned unprivilegedPortStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  unsigned value = 1024;
  if (!(in >> value)) return 1024;
  return value;
}

}  // namespace

std::string checkLine(const CheckResult& r) {
  std::string line = std::string(!r.ok ? "FAIL  " : r.warning ? "WARN  " : "ok    ") + r.item + ": " + r.detail;
  if ((!r.ok || r.warning) && !r.remedy.empty()) line += "; fix: " + r.remedy;
  return line;
}

GetEnv environmentFor(const ServiceAccount& account) {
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
  const fs::path conf = modulesFolder / "zuzudid.conf";
  std::error_code ec;
  if (fs::exists(conf, ec)) {
    if (std::string why = refusal(account, conf, R_OK); !why.empty()) {
      check.result =
          fail("settings", why, "chgrp " + account.groupName + " " + conf.string() + " && chmod 0640 " + conf.string());
      return check;
    }
  }
  std::vector<std::string> warnings;
  try {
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
  if (std::string why = refusal(account, folder, W_OK | X_OK); !why.empty())
    return fail(item, why,
                "chgrp " + account.groupName + " " + folder + " && chmod 1775 " + folder +
                    " (the service writes its sequence file and lock files there)");
  struct stat dir {};
  const bool sticky = ::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0;
  // Files the service reads and then replaces (SEQTMP.INI, atomically) or removes (the lock
  // file): in a sticky folder only their owner, or the folder's, may.
  for (const char* name : {"SEQTMP.INI", "aearqtemp.bin"}) {
    const fs::path file = modulesFolder / name;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) continue;
    if (std::string why = refusal(account, file, R_OK); !why.empty())
      return fail(item, why, "chown " + ownerSpec(account) + " " + file.string());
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
  if (!fs::exists(status))
    return fail(item, folderText(temp) + " does not exist (the server never creates it)", create);
  if (!fs::is_directory(status))
    return fail(item, temp.string() + " is not a folder", "replace it by a folder: " + create);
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
  if (!fs::exists(folder, ec) && !ec)
    return ok(item, name + " does not exist yet: an empty store (zuzudid certs import creates it)");
  if (std::string why = refusal(account, withoutSlash(folder), R_OK | X_OK); !why.empty()) return fail(item, why, fix);
  try {
    auto config = certstore::StoreConfig::fromSettings(settings);
    config.pkcs11Modules.clear();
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
    found += (found.empty() ? "" : "; ") + name + " is readable by " + account.name;
  }
  return ok(item, found);
}

CheckResult checkTokenModules(const Settings& settings) {
  const std::string item = "PKCS#11 modules";
  if (settings.pkcs11Modules.empty()) return ok(item, "none configured (PKCS11_MODULES = none): no A3 tokens");
  std::string names;
  for (const auto& m : settings.pkcs11Modules) names += (names.empty() ? "" : ":") + m;
  auto config = certstore::StoreConfig::fromSettings(settings);
  // Only the tokens count here: an empty folder path is an empty store.
  config.userStore.clear();
  CheckResult result;
  try {
    certstore::setStoreConfig(config);
    std::size_t onTokens = 0;
    {
      const auto store = certstore::CertificateStore::open(certstore::StoreLocation::CurrentUser);
      for (const auto& cert : store.certificates())
        if (cert->keyKind() == certstore::KeyKind::Token) ++onTokens;
    }
    const std::vector<std::string> failures = certstore::tokenModuleFailures();
    if (failures.empty())
      result =
          ok(item, names + " loaded; " + std::to_string(onTokens) + " certificate(s) with a key on the tokens present");
    else {
      std::string why;
      for (const auto& f : failures) why += (why.empty() ? "" : "; ") + f;
      result =
          fail(item, why, "install the module's package (opensc and pcscd for common cards) or correct PKCS11_MODULES");
    }
  } catch (const std::exception& e) {
    result = fail(item, names + ": " + e.what(),
                  "install the module's package (opensc and pcscd for common cards) or correct PKCS11_MODULES");
  }
  // The modules are let go now, while every library is still loaded: some (SoftHSM2) crash when
  // finalised from the exit handlers.
  try {
    config.pkcs11Modules.clear();
    certstore::setStoreConfig(config);
  } catch (const std::exception&) {
  }
  return result;
}

std::vector<CheckResult> checkCertificateValidity(const Settings& settings) {
  const std::string item = "certificate validity";
  std::vector<CheckResult> results;
  auto config = certstore::StoreConfig::fromSettings(settings);
  try {
    certstore::setStoreConfig(config);
    const CertificateSurvey survey = surveyCertificates();
    const std::time_t now = std::time(nullptr);
    for (const KeyedCertificate& k : survey.certificates) {
      const certstore::Validity validity = certstore::validityAt(*k.certificate, now);
      if (validity == certstore::Validity::Valid) continue;
      CheckResult r = ok(item, certstore::expiryNotice(k.store, *k.certificate, now));
      r.warning = true;
      r.remedy = validity == certstore::Validity::NotYetValid
                     ? "check the server's date and time; the certificate signs once its validity begins"
                     : "import the renewed certificate (zuzudid certs import), then zuzudid certs remove --expired";
      results.push_back(std::move(r));
    }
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
  const std::string directory = remote::litePDFDirectoryFor(folderText(modulesFolder));
  const std::string library = directory + pdf::kLitePDFLibraryName;
  std::error_code ec;
  if (!fs::exists(library, ec))
    return fail(item, library + " is missing",
                "install " + std::string(pdf::kLitePDFLibraryName) + " beside the executable (reinstall the package)");
  const SigningSelfTestResult r = signTestDocument(directory);
  if (!r.ok) return fail(item, library + ": " + r.detail, "reinstall the package, or rebuild and copy " + library);
  return ok(item, library + ": " + r.detail);
}

CheckResult checkPort(const Settings& settings, const ServiceAccount& account) {
  const std::string item = "port";
  const std::string where = settings.listenAddress + " port " + std::to_string(settings.port);
  if (account.uid != 0 && settings.port < unprivilegedPortStart())
    return fail(item,
                account.name + " runs without privileges and cannot listen on " + where + " (below " +
                    std::to_string(unprivilegedPortStart()) + ")",
                "choose a PORT of 1024 or above (and tell the clients)");

  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(settings.listenAddress.c_str(), std::to_string(settings.port).c_str(), &hints, &found) != 0 ||
      found == nullptr)
    return fail(item, settings.listenAddress + " is not an address", "correct LISTEN_ADDRESS");
  int err = 0;
  if (const support::FileDescriptor socket(
          ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
      !socket) {
    err = errno;
  } else {
    const int one = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(socket.get(), found->ai_addr, found->ai_addrlen) != 0) err = errno;
  }
  ::freeaddrinfo(found);
  if (err == 0) return ok(item, where + " is free");
  if (err == EADDRINUSE) {
    // Taken: by this server when a copy of it holds the instance guard.
    try {
      if (!InstanceGuard::acquire(settings.instanceName))
        return ok(item, where + " is in use by the running ZuzuDID (instance \"" + settings.instanceName + "\")");
    } catch (const std::exception&) {
    }
    return fail(item, where + " is in use by another program",
                "stop that program (ss -ltnp shows which), or choose another PORT");
  }
  if (err == EADDRNOTAVAIL)
    return fail(item, settings.listenAddress + " is not an address of this machine", "correct LISTEN_ADDRESS");
  return fail(item, "cannot listen on " + where + " (" + support::systemErrorText(err) + ")",
              "choose another PORT or LISTEN_ADDRESS");
}

std::vector<CheckResult> runSelfCheck(const SelfCheckOptions& options) {
  std::vector<CheckResult> results;
  SettingsCheck settings = checkSettings(options.modulesFolder, options.account, options.getEnv);
  results.push_back(settings.result);
  results.push_back(checkModulesFolder(options.modulesFolder, options.account));
  results.push_back(checkTempFolder(options.modulesFolder, options.account));
  if (settings.settings) {
    results.push_back(checkStore(certstore::StoreLocation::LocalMachine, *settings.settings, options.account));
    results.push_back(checkStore(certstore::StoreLocation::CurrentUser, *settings.settings, options.account));
    results.push_back(checkPfxFolders(*settings.settings, options.modulesFolder, options.account));
    results.push_back(checkTokenModules(*settings.settings));
    for (CheckResult& r : checkCertificateValidity(*settings.settings)) results.push_back(std::move(r));
  } else {
    for (const char* item : {"machine store", "user store", "PFX folders", "PKCS#11 modules", "certificate validity"})
      results.push_back(fail(item, "not checked: the settings are not valid", "correct the settings first"));
  }
  // The PDF library reads the settings too (the signature profile) when it signs.
  if (settings.settings) {
    results.push_back(checkPdfLibrary(options.modulesFolder));
    results.push_back(checkPort(*settings.settings, options.account));
  } else {
    for (const char* item : {"PDF library", "port"})
      results.push_back(fail(item, "not checked: the settings are not valid", "correct the settings first"));
  }
  return results;
}

}  // namespace zuzudid::service
