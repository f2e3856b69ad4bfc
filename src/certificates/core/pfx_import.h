#pragma once
// PFX files loaded by the certificate manager, and the process-wide memory of what was done:
// the stores imported per PFX file name (each file name is imported once per process) and the
// serial numbers of A3 certificates whose PIN was accepted. Both are shared by every manager
// and guarded, so overlapping calls from connection threads are safe.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "certificates/core/certificate_record.h"

namespace zuzudid::certificates {

class PfxStoreCache {
 public:
  struct Entry {
    std::mutex importing;  // held while this file name is verified and imported
    std::optional<certstore::CertificateStore> store;
  };
  // The entry of a file name (compared without regard to case), created empty on first use.
  std::shared_ptr<Entry> entry(std::string_view fileName);
  // File names that have an imported store.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // key: upper-cased file name
};

// ListaStoresPFX: the stores imported from PFX files in this process. They are never closed.
PfxStoreCache& ListaStoresPFX();

// SeriesA3Verificados: serial numbers of A3 certificates whose PIN was accepted, each followed
// by ",".
class VerifiedA3Serials {
 public:
  // The serial appears anywhere in the text (a substring search, as the clients expect).
  bool contains(std::string_view serial) const;
  void append(std::string_view serial);
  std::string text() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::string text_;
};
VerifiedA3Serials& SeriesA3Verificados();

// The certificate with a private key of a PFX file. The file is imported on the first call for
// its name and the imported store reused later (the password is still checked against the
// file's current content). A missing or unreadable file: std::system_error. Other failures as
// PFXDataToCertContextWinApi.
void PFXFileToCertContextWinApi(const std::filesystem::path& file, std::string_view password, CertContext& context);

// The certificate with a private key of PFX data. store: the store imported before for the same
// file (then not imported again), or empty, in which case it receives the new import.
// Not PFX data: ExceptionCertificadoZEQ; wrong password: ExceptionSenhaIncorreta; import
// failure or no certificate with a private key: ExceptionCertificadoZEQ.
void PFXDataToCertContextWinApi(const certstore::Bytes& data, std::string_view password,
                                std::optional<certstore::CertificateStore>& store, CertContext& context);

} // namespace zuzudid::certificates
