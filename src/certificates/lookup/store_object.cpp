#include "certificates/lookup/store_object.h"

namespace zuzudid::certificates {

namespace {

std::string registrationMessage(std::string_view failureText) {
  std::string message(kMensagemRegistroCAPICOM);
  message += failureText;
  message += ')';
  return message;
}

}  // namespace

StoreRegistrationError::StoreRegistrationError(std::string_view failureText)
    : std::runtime_error(registrationMessage(failureText)) {}

const std::vector<certstore::CertificatePtr>& PersonalStore::certificates() const {
  if (openFailure_) std::rethrow_exception(openFailure_);
  return store_.certificates();
}

PersonalStore AbrirStoreCAPICOM(certstore::StoreLocation location, StoreOpenMode mode) {
  PersonalStore store;
  store.location_ = location;
  store.mode_ = mode;
  try {
    store.store_ = certstore::CertificateStore::open(location);
  } catch (const std::exception& e) {
    // The store layer could not start: the rule recognises it by the class identifier.
    std::string_view text = e.what();
    if (text.find(certstore::kStoreClassId) != std::string_view::npos) throw StoreRegistrationError(text);
    store.openFailure_ = std::current_exception();
  }
  return store;
}

std::string subjectText(const certstore::Certificate& certificate) {
  return certificate.subjectName(certstore::NameForm::X500Reversed);
}

std::optional<certstore::KeyInfo> privateKeyOf(const certstore::Certificate& certificate) {
  if (!certificate.hasPrivateKey()) return std::nullopt;
  try {
    // The store object's private key reads what the certificate records of its key; it does not
    // reach the key, so a removed token's key is still described.
    return certificate.recordedKeyInfo();
  } catch (const certstore::StoreError&) {
    return std::nullopt;  // a failing request counts as no key
  }
}

}  // namespace zuzudid::certificates
