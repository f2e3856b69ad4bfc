#pragma once
// PFX files loaded by the certificate manager, and the process-wide memory of what was done:
// the stores imported per PFX file (a file is imported once while it stays the same file) and
// the serial numbers of A3 certificates whose PIN was accepted. Both are shared by every manager
// and guarded, so overlapping calls from connection threads are safe.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "certificates/core/certificate_record.h"

namespace zuzudid::certificates {

// What tells one file from another one put in its place: a renewed PFX copied over the old one
// or renamed onto its path differs in at least one of these.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;  // modification time, nanoseconds since the epoch
  bool operator==(const FileIdentity&) const = default;
};

class PfxStoreCache {
 public:
  struct Entry {
    std::mutex importing;              // held while this path is verified and imported
    std::optional<FileIdentity> file;  // the file the store was imported from
    std::optional<certstore::CertificateStore> store;
    // A keyed digest of the password that opened store (never the password itself): the same
    // password on the same file is not checked against the file again.
    std::optional<std::array<unsigned char, 32>> passwordDigest;
  };
  // The entry of a path, exactly as given (file names on Linux are case-sensitive: "a.pfx" and
  // "A.pfx" are two files), created empty on first use.
  std::shared_ptr<Entry> entry(const std::string& path);
  // Paths that have an imported store.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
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
// its path and the imported store reused while the path names the same file (device, inode,
// size and modification time unchanged); a file replaced by another one is imported anew, so a
// renewed certificate is used at once. A password other than the one that opened the cached
// import is checked against the file's current content. A missing or unreadable file: std::system_error. Other failures
// as PFXDataToCertContextWinApi.
void PFXFileToCertContextWinApi(const std::filesystem::path& file, std::string_view password, CertContext& context);

// The certificate with a private key of PFX data. store: the store imported before for the same
// file (then not imported again), or empty, in which case it receives the new import.
// Not PFX data: ExceptionCertificadoZEQ; wrong password: ExceptionSenhaIncorreta; import
// failure or no certificate with a private key: ExceptionCertificadoZEQ.
void PFXDataToCertContextWinApi(const certstore::Bytes& data, std::string_view password,
                                std::optional<certstore::CertificateStore>& store, CertContext& context);

}  // namespace zuzudid::certificates
