// The personal stores of the two locations, memory stores and the searches on them.
#include "certificates/store/internal.h"
#include "settings/settings.h"
#include "text/text.h"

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
} // namespace detail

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

CertificateStore CertificateStore::fromCertificates(std::vector<CertificatePtr> certificates,
                                                    StoreLocation location) {
  CertificateStore store;
  store.location_ = location;
  store.certificates_ = std::move(certificates);
  return store;
}

CertificatePtr CertificateStore::findBySubject(std::string_view text) const {
  for (const CertificatePtr& cert : certificates_)
    if (text::containsIgnoreCase(cert->subjectName(NameForm::Simple), text)) return cert;
  setLastError(winerr::kCryptNotFound);
  return nullptr;
}

CertificatePtr CertificateStore::findBySerial(std::string_view serial) const {
  for (const CertificatePtr& cert : certificates_)
    if (cert->serialNumber() == serial) return cert;
  setLastError(winerr::kCryptNotFound);
  return nullptr;
}

} // namespace zuzudid::certstore
