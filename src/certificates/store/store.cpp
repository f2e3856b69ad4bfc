// The personal stores of the two locations, memory stores and the searches on them.
#include "certificates/store/internal.h"
#include "certificates/store/validity.h"
#include "settings/settings.h"
#include "text/text.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace zuzudid::certstore {

StoreConfig StoreConfig::fromSettings(const Settings& settings) {
  StoreConfig config;
  config.machineStore = settings.machineStore;
  config.userStore = settings.userStore;
  config.pkcs11Modules = settings.pkcs11Modules;
  if (settings.maxPfxBytes) config.maxPfxBytes = settings.maxPfxBytes;
  return config;
}

namespace detail {
StoreConfig defaultStoreConfig() {
  try {
    return StoreConfig::fromSettings(currentSettings());
  } catch (const SettingsError& e) {
    throw StoreUnavailableError(winerr::kInvalidData, std::string("configuração: ") + e.what());
  }
}
}  // namespace detail

CertificateStore CertificateStore::open(StoreLocation location) {
  if (location != StoreLocation::LocalMachine && location != StoreLocation::CurrentUser)
    detail::fail(winerr::kInvalidParameter, "only the machine and the user store can be opened");
  CertificateStore store;
  store.location_ = location;
  store.certificates_ = detail::readStoreFolder(detail::storeFolder(location), location);
  // Token modules are loaded for the current user's store only: the machine store and software
  // keys never depend on them.
  if (location == StoreLocation::CurrentUser) {
    std::vector<CertificatePtr> tokens = detail::tokenCertificates();
    store.certificates_.insert(store.certificates_.end(), tokens.begin(), tokens.end());
  }
  return store;
}

CertificatePtr CertificateStore::findBySubject(std::string_view text) const {
  for (const CertificatePtr& cert : certificates_)
    if (text::containsIgnoreCase(cert->subjectName(NameForm::Simple), text)) return cert;
  setLastError(winerr::kCryptNotFound);
  return nullptr;
}

namespace {

std::vector<CertificatePtr> matchingSubject(const std::vector<CertificatePtr>& certificates, std::string_view text) {
  std::vector<CertificatePtr> found;
  for (const CertificatePtr& cert : certificates)
    if (text::containsIgnoreCase(cert->subjectName(NameForm::Simple), text)) found.push_back(cert);
  return found;
}

// The folder part of a personal store as last read, and the answers given from it.
struct FolderIndex {
  std::mutex mutex;
  std::filesystem::path folder;
  bool read = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t modifiedNs = -1;  // -1: the folder did not exist
  CertificateStore store;
  std::map<std::string, std::vector<CertificatePtr>, std::less<>> bySubject;  // a text asked for, its matches
};

FolderIndex& folderIndex(StoreLocation location) {
  static auto* machine = new FolderIndex();  // never destroyed: in use until the process ends
  static auto* user = new FolderIndex();
  return location == StoreLocation::LocalMachine ? *machine : *user;
}

}  // namespace

SigningChoice CertificateStore::chooseInStoreBySubject(StoreLocation location, std::string_view text, std::time_t now,
                                                       bool allowOutOfValidity) {
  if (location != StoreLocation::LocalMachine && location != StoreLocation::CurrentUser)
    detail::fail(winerr::kInvalidParameter, "only the machine and the user store can be opened");
  const std::filesystem::path folder = detail::storeFolder(location);
  std::vector<CertificatePtr> matches;
  {
    FolderIndex& index = folderIndex(location);
    std::lock_guard<std::mutex> lock(index.mutex);
    // Looked at before the folder is read: a change made while it is read shows next time.
    struct stat st {};
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t modifiedNs = -1;
    if (::stat(folder.c_str(), &st) == 0) {
      device = st.st_dev;
      inode = st.st_ino;
      modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    if (!index.read || index.folder != folder || index.device != device || index.inode != inode ||
        index.modifiedNs != modifiedNs) {
      index.read = false;
      index.bySubject.clear();
      index.store = CertificateStore();
      index.store.location_ = location;
      index.store.certificates_ = detail::readStoreFolder(folder, location);
      index.folder = folder;
      index.device = device;
      index.inode = inode;
      index.modifiedNs = modifiedNs;
      index.read = true;
    }
    if (const auto known = index.bySubject.find(text); known != index.bySubject.end()) {
      matches = known->second;
    } else {
      matches = matchingSubject(index.store.certificates_, text);
      index.bySubject.emplace(std::string(text), matches);
    }
  }
  SigningChoice choice = chooseSigningCertificate(matches, now, allowOutOfValidity);
  const bool settled = choice.certificate && choice.certificate->hasPrivateKey() && usableAt(*choice.certificate, now);
  if (!settled && location == StoreLocation::CurrentUser) {
    // No folder entry can sign: the tokens of the current user's store, listed after the
    // folder's entries, may hold a valid certificate of the subject.
    const std::vector<CertificatePtr> onTokens = matchingSubject(detail::tokenCertificates(), text);
    if (!onTokens.empty()) {
      matches.insert(matches.end(), onTokens.begin(), onTokens.end());
      choice = chooseSigningCertificate(matches, now, allowOutOfValidity);
    }
  }
  if (matches.empty()) setLastError(winerr::kCryptNotFound);
  return choice;
}

CertificatePtr CertificateStore::findBySerial(std::string_view serial) const {
  for (const CertificatePtr& cert : certificates_)
    if (cert->serialNumber() == serial) return cert;
  setLastError(winerr::kCryptNotFound);
  return nullptr;
}

}  // namespace zuzudid::certstore
