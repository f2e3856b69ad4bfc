#pragma once
// The store object of the list, the lookups and the PIN check: one personal store ("My") of
// one location, opened with an open mode, and what these routines read of its certificates.
//
// Opening asks the store layer for a snapshot of the store. When the store layer cannot start
// (a store folder that exists but cannot be read, unreadable settings), its failure text carries
// the store class identifier and the opening raises StoreRegistrationError with the registration
// message, that text and ")". Any other failure to open is kept and raised by the first use of
// the store. A PKCS#11 module that does not load only takes its own tokens away.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "certificates/store/certstore.h"

namespace zuzudid::certificates {

// Open modes of the store object. Nothing here writes to a store, so on this platform both
// give the same read-only snapshot; the mode says what each routine asks for.
enum class StoreOpenMode { ReadOnly = 0, MaximumAllowed = 2 };

// Registration message: the fixed text ends with "(", the raised message is the fixed text,
// the underlying failure text and ")".
inline constexpr std::string_view kMensagemRegistroCAPICOM =
    "Houve algum problema com o registro da \"CAPICOM.DLL\", o TI deve registrá-lá do servidor "
    "(usando CMD.exe como administrador, copiando o ZEQ\\MODULOS\\DLL\\capicom.dll para "
    "C:\\Windows\\System32 e c:\\windows\\sysWOW64 e usar regsvr32.exe para registrar ambas) e "
    "inserir um usuário do Windows na configuração do ServidorZEQ.(";

// The general error raised when the store layer cannot start (its class name for the clients
// is the general "Exception").
class StoreRegistrationError : public std::runtime_error {
 public:
  explicit StoreRegistrationError(std::string_view failureText);
};

class PersonalStore {
 public:
  certstore::StoreLocation location() const noexcept { return location_; }
  StoreOpenMode mode() const noexcept { return mode_; }
  // The certificates in store order; a failure kept from the opening is raised here.
  const std::vector<certstore::CertificatePtr>& certificates() const;

 private:
  friend PersonalStore AbrirStoreCAPICOM(certstore::StoreLocation, StoreOpenMode);
  certstore::StoreLocation location_ = certstore::StoreLocation::LocalMachine;
  StoreOpenMode mode_ = StoreOpenMode::ReadOnly;
  certstore::CertificateStore store_;
  std::exception_ptr openFailure_;
};

// Opens the personal store of location (LocalMachine or CurrentUser) with mode.
PersonalStore AbrirStoreCAPICOM(certstore::StoreLocation location, StoreOpenMode mode);

// ---- what the routines read of one certificate

// Subject name as the store object gives it: the common name first, elements joined by ", ".
std::string subjectText(const certstore::Certificate& certificate);

// The private key's facts as the certificate records them (for a token that was removed, what
// was learned while it was present); nullopt when the certificate has no key.
std::optional<certstore::KeyInfo> privateKeyOf(const certstore::Certificate& certificate);

}  // namespace zuzudid::certificates
