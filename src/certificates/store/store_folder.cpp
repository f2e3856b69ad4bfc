// Store folders on disk.
//
//   <store>/
//     .lock                      taken (flock) while an entry is added or removed
//     000001-<SHA-1 THUMBPRINT>/ one entry per certificate; the number gives the import order
//       cert.der                 the certificate (DER)
//       key.pem                  its private key, unencrypted PKCS#8 PEM, mode 0600 (optional)
//
// An entry appears and disappears in one rename, so a reader never sees half an entry: it is
// written under a name beginning with "." and renamed into place; it is removed by renaming it
// to a "." name first. Readers skip every name that does not have the entry form.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "certificates/store/internal.h"
#include "support/atomic_file.h"
#include "support/file_descriptor.h"
#include "text/text.h"

namespace zuzudid::certstore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCertFile = "cert.der";
constexpr const char* kKeyFile = "key.pem";

struct Entry {
  unsigned long number = 0;
  std::string name;
  std::string thumbprint;
};

// "000001-<40 hex>" -> number and thumbprint.
std::optional<Entry> parseEntryName(const std::string& name) {
  auto dash = name.find('-');
  if (dash == std::string::npos || dash == 0 || name.size() - dash - 1 != 40) return std::nullopt;
  for (std::size_t i = 0; i < dash; ++i)
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  for (std::size_t i = dash + 1; i < name.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
  if (dash > 9) return std::nullopt;
  Entry e;
  e.number = std::stoul(name.substr(0, dash));
  e.name = name;
  e.thumbprint = name.substr(dash + 1);
  return e;
}

// The entries in import order. A folder that does not exist has none; one that cannot be read
// means the store cannot be used.
std::vector<Entry> listEntries(const fs::path& folder) {
  std::vector<Entry> entries;
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw StoreUnavailableError(winerr::kAccessDenied,
                                  "pasta do repositório " + folder.string() + ": " + ec.message());
    return entries;
  }
  fs::directory_iterator it(folder, ec);
  if (ec) {
    std::uint32_t code = ec == std::errc::permission_denied ? winerr::kAccessDenied : winerr::kPathNotFound;
    setLastError(code);
    throw StoreUnavailableError(code, "pasta do repositório " + folder.string() + ": " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (auto e = parseEntryName(name)) entries.push_back(*e);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.number < b.number; });
  return entries;
}

Bytes readFileBytes(const fs::path& file) {
  const std::optional<std::string> bytes = support::readWholeFile(file);
  return bytes ? Bytes(bytes->begin(), bytes->end()) : Bytes{};
}

// flock'ed lock file of a store folder, held for one change.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder)
      : fd_(::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_ || ::flock(fd_.get(), LOCK_EX) != 0)
      detail::fail(winerr::kAccessDenied, "cannot lock " + (folder / ".lock").string() + ": " + std::strerror(errno));
  }

 private:
  support::FileDescriptor fd_;
};

void writeWholeFile(const fs::path& file, const void* data, std::size_t size, mode_t mode) {
  support::AtomicWriteOptions options;
  options.mode = mode;  // whatever the umask says
  options.createOnly = true;
  try {
    support::writeFileAtomically(file, std::string_view(static_cast<const char*>(data), size), options);
  } catch (const std::system_error& e) {
    detail::fail(winerr::kAccessDenied, "cannot write " + file.string() + ": " + std::strerror(e.code().value()));
  }
}

// When root changes a store that belongs to another account (the service's), the new files
// belong to that account too, or the service could not read its own keys.
void giveToFolderOwner(const fs::path& folder, const fs::path& entry) {
  if (::geteuid() != 0) return;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || st.st_uid == 0) return;
  std::error_code ec;
  for (const fs::path& p : {entry, entry / kCertFile, entry / kKeyFile})
    if (fs::exists(p, ec)) (void)::chown(p.c_str(), st.st_uid, st.st_gid);
}

std::string randomSuffix() {
  std::random_device rd;
  return std::to_string(::getpid()) + "-" + std::to_string(rd());
}

}  // namespace

namespace detail {

fs::path storeFolder(StoreLocation location) {
  StoreConfig config = storeConfig();
  return location == StoreLocation::LocalMachine ? config.machineStore : config.userStore;
}

std::vector<CertificatePtr> readStoreFolder(const fs::path& folder, StoreLocation location) {
  std::vector<CertificatePtr> result;
  for (const Entry& entry : listEntries(folder)) {
    fs::path dir = folder / entry.name;
    X509Ptr x509 = parseCertificate(readFileBytes(dir / kCertFile));
    if (!x509) continue;  // an entry being removed, or a damaged one: not part of the store
    auto impl = std::make_unique<Certificate::Impl>();
    impl->x509 = std::move(x509);
    impl->location = location;
    impl->entryName = entry.name;
    std::error_code ec;
    if (fs::exists(dir / kKeyFile, ec)) {
      impl->keyKind = KeyKind::Software;
      impl->keyFile = dir / kKeyFile;
    }
    result.push_back(makeCertificate(std::move(impl)));
  }
  return result;
}

}  // namespace detail

CertificatePtr addToStore(StoreLocation location, ByteView certificate, std::optional<ByteView> privateKey) {
  if (location != StoreLocation::LocalMachine && location != StoreLocation::CurrentUser)
    detail::fail(winerr::kInvalidParameter, "certificates are added to the machine or the user store");
  detail::X509Ptr x509 = detail::parseCertificate(certificate);
  if (!x509) detail::fail(winerr::kCryptAsn1BadTag, "the data is no X.509 certificate");

  // The key as PKCS#8 PEM, checked against the certificate.
  std::string keyPem;
  struct Cleanse {
    std::string& s;
    ~Cleanse() { OPENSSL_cleanse(s.data(), s.size()); }
  } cleanse{keyPem};
  if (privateKey) {
    detail::PkeyPtr key;
    if (const support::OpenSslPtr<BIO> in(BIO_new_mem_buf(privateKey->data(), static_cast<int>(privateKey->size())));
        in) {
      key.reset(PEM_read_bio_PrivateKey_ex(in.get(), nullptr, nullptr, nullptr, cryptoContext(), nullptr));
      if (!key) {
        ERR_clear_error();
        (void)BIO_reset(in.get());
        key.reset(d2i_PrivateKey_ex_bio(in.get(), nullptr, cryptoContext(), nullptr));
      }
    }
    if (!key) detail::fail(winerr::kNteBadKey, "the private key cannot be read: " + detail::opensslErrors());
    if (X509_check_private_key(x509.get(), key.get()) != 1) {
      ERR_clear_error();
      detail::fail(winerr::kNteBadKey, "the private key does not belong to the certificate");
    }
    const support::OpenSslPtr<BIO> out(BIO_new(BIO_s_mem()));
    if (!out || !PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
      detail::fail(winerr::kNteBadKey, "the private key cannot be written: " + detail::opensslErrors());
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    keyPem.assign(data, static_cast<std::size_t>(length));
    OPENSSL_cleanse(data, static_cast<std::size_t>(length));
  }

  CertificatePtr parsed = detail::makeCertificate(std::move(x509), location);
  std::string thumbprint = parsed->thumbprint();
  fs::path folder = detail::storeFolder(location);
  std::error_code ec;
  // Folders made on the way are 0755 whatever the umask (the store folder itself is 0700).
  for (fs::path step; const fs::path& part : folder) {
    step /= part;
    if (::mkdir(step.c_str(), 0755) == 0) ::chmod(step.c_str(), 0755);
  }
  fs::create_directories(folder, ec);
  if (ec)
    detail::fail(winerr::kAccessDenied, "cannot create the store folder " + folder.string() + ": " + ec.message());
  ::chmod(folder.c_str(), 0700);

  FolderLock lock(folder);
  std::vector<Entry> entries = listEntries(folder);
  for (const Entry& e : entries)
    if (text::asciiUpper(e.thumbprint) == thumbprint)
      detail::fail(winerr::kCryptExists, "the certificate is already in the store (entry " + e.name + ")");
  unsigned long number = entries.empty() ? 1 : entries.back().number + 1;
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%06lu", number);
  std::string name = std::string(prefix) + "-" + thumbprint;

  fs::path staging = folder / (".new-" + randomSuffix());
  if (::mkdir(staging.c_str(), 0700) != 0)
    detail::fail(winerr::kAccessDenied, "cannot create " + staging.string() + ": " + std::strerror(errno));
  try {
    writeWholeFile(staging / kCertFile, parsed->der().data(), parsed->der().size(), 0644);
    if (privateKey) writeWholeFile(staging / kKeyFile, keyPem.data(), keyPem.size(), 0600);
    giveToFolderOwner(folder, staging);
    if (::rename(staging.c_str(), (folder / name).c_str()) != 0)
      detail::fail(winerr::kAccessDenied, "cannot place the entry " + name + ": " + std::strerror(errno));
  } catch (...) {
    fs::remove_all(staging, ec);
    throw;
  }

  auto impl = std::make_unique<Certificate::Impl>();
  impl->x509.reset(X509_dup(parsed->x509()));
  impl->der = parsed->der();
  impl->location = location;
  impl->entryName = name;
  if (privateKey) {
    impl->keyKind = KeyKind::Software;
    impl->keyFile = folder / name / kKeyFile;
  }
  return detail::makeCertificate(std::move(impl));
}

std::size_t removeFromStore(StoreLocation location, std::string_view serial) {
  if (location != StoreLocation::LocalMachine && location != StoreLocation::CurrentUser)
    detail::fail(winerr::kInvalidParameter, "certificates are removed from the machine or the user store");
  fs::path folder = detail::storeFolder(location);
  std::error_code ec;
  if (!fs::exists(folder, ec)) return 0;
  FolderLock lock(folder);
  std::string wanted = text::asciiUpper(serial);
  std::size_t removed = 0;
  for (const CertificatePtr& cert : detail::readStoreFolder(folder, location)) {
    if (cert->serialNumber() != wanted) continue;
    const std::string& name = cert->impl().entryName;
    fs::path doomed = folder / (".del-" + randomSuffix());
    if (::rename((folder / name).c_str(), doomed.c_str()) != 0)
      detail::fail(winerr::kAccessDenied, "cannot remove the entry " + name + ": " + std::strerror(errno));
    fs::remove_all(doomed, ec);
    ++removed;
  }
  return removed;
}

}  // namespace zuzudid::certstore
