/*
 * Loads the keyed certificate of a PFX file or blob and remembers imports process-wide.
 * PFXFileToCertContextWinApi takes the path's cache entry and reuses its store when the file
 * identity and password digest match. Otherwise it reads the file and hands the bytes to
 * PFXDataToCertContextWinApi, which checks the password, imports when no store is given and picks
 * a certificate whose key can be reached. Each entry's importing mutex serializes work on one
 * path.
 */
#include "certificates/core/pfx_import.h"

#include "certificates/core/certificate_readers.h"
#include "text/text.h"

#include "support/file_descriptor.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zuzudid::certificates {

std::shared_ptr<PfxStoreCache::Entry> PfxStoreCache::entry(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] inserts an empty slot for a new path; the shared pointer lets callers keep using
  // the entry after the map lock is released.
  auto& slot = entries_[path];
  if (!slot) slot = std::make_shared<Entry>();
  return slot;
}

std::size_t PfxStoreCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const auto& [name, entry] : entries_) {
    // The map lock is held while each entry lock is taken, so the count waits for imports in
    // progress. PFXFileToCertContextWinApi calls entry() before taking an entry lock, so it never
    // holds both locks.
    std::lock_guard<std::mutex> entryLock(entry->importing);
    if (entry->store) ++count;
  }
  return count;
}

PfxStoreCache& ListaStoresPFX() {
  static PfxStoreCache cache;
  return cache;
}

bool VerifiedA3Serials::contains(std::string_view serial) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_.find(serial) != std::string::npos;
}

void VerifiedA3Serials::append(std::string_view serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  // After append("ABC") and append("12") the text is "ABC,12,"; contains("C,1") is then true as
  // well, since the search spans the separators.
  text_ += serial;
  text_ += ',';
}

std::string VerifiedA3Serials::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

void VerifiedA3Serials::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.clear();
}

VerifiedA3Serials& SeriesA3Verificados() {
  static VerifiedA3Serials serials;
  return serials;
}

namespace {

bool keyReachable(const certstore::Certificate& certificate) {
  if (!certificate.hasPrivateKey()) return false;
  // keyInfo is called only to see whether it fails. A StoreError passes the certificate over;
  // other exceptions propagate.
  try {
    certificate.keyInfo();
    return true;
  } catch (const certstore::StoreError&) {
    return false;
  }
}

[[noreturn]] void fileError(int error, const std::filesystem::path& file) {
  throw std::system_error(error, std::generic_category(), file.string());
}

// The whole file and what identifies it, both from one open file, so that the bytes are those of
// the file identified even when it is replaced meanwhile.
certstore::Bytes readWholeFile(const std::filesystem::path& file, std::uint64_t limit, bool& tooLarge,
                               FileIdentity& identity) {
  support::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fileError(errno, file);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fileError(errno, file);
  if (S_ISDIR(st.st_mode)) fileError(EISDIR, file);
  // Size and modification time come from fstat on the descriptor that is read, not from the path.
  // For example, 1 s plus 5 ns becomes 1000000005.
  identity = {st.st_dev, st.st_ino, st.st_size,
              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  tooLarge = static_cast<std::uint64_t>(st.st_size) > limit;
  if (tooLarge) return {};
  certstore::Bytes bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fileError(errno, file);
    if (n == 0) break;  // shorter than it was a moment ago
    done += static_cast<std::size_t>(n);
  }
  // A file shortened during the read yields its shorter content, while identity keeps the size
  // fstat reported.
  bytes.resize(done);
  return bytes;
}

// The password's digest under a key drawn once per process, so that what is kept in memory
// tells nothing about the password outside this process.
std::array<unsigned char, 32> passwordDigest(std::string_view password) {
  // The static local is initialized once even with concurrent callers. A failed RAND_bytes leaves
  // it uninitialized, so the next call draws again.
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) throw std::runtime_error("no random key");
    return k;
  }();
  std::array<unsigned char, 32> out{};
  unsigned length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(password.data()), password.size(), out.data(), &length) == nullptr)
    throw std::runtime_error("HMAC failed");
  return out;
}

[[noreturn]] void importFailed(std::uint32_t code) {
  certstore::setLastError(code);
  throw ExceptionCertificadoZEQ("PFXDataToCertContextWinApi: Falha em \"PFXImportCertStore\" Erro: " +
                                codeCrSystemText(code));
}

}  // namespace

void PFXDataToCertContextWinApi(const certstore::Bytes& data, std::string_view password,
                                std::optional<certstore::CertificateStore>& store, CertContext& context) {
  if (!certstore::isPfxBlob(data))
    throw ExceptionCertificadoZEQ("PFXDataToCertContextWinApi: DadosPFX informado não são válidos");
  // The password travels as the clients' single-byte text.
  std::string ansi = text::utf8ToAnsi(password);
  // The round trip through single-byte text limits the password to the characters the clients
  // could send, and that converted form opens the file.
  std::string pass = text::ansiToUtf8(ansi);
  OPENSSL_cleanse(ansi.data(), ansi.size());
  struct Cleanse {
    std::string& s;
    ~Cleanse() { OPENSSL_cleanse(s.data(), s.size()); }
  } cleanse{pass};

  // The password is checked against the data even when a cached store is passed in, so a wrong
  // password fails before any cached certificate is returned.
  if (!certstore::verifyPfxPassword(data, pass))
    throw ExceptionSenhaIncorreta("O arquivo PFX não pode ser usado porque a senha errada foi apresentada.");
  if (!store) {
    try {
      store = certstore::CertificateStore::importPfx(data, pass);
    } catch (const certstore::StoreError& e) {
      importFailed(e.code());
    }
  }
  for (const auto& certificate : store->certificates()) {
    if (certificate && keyReachable(*certificate)) {
      context = certificate;
      return;
    }
  }
  throw ExceptionCertificadoZEQ("PFXDataToCertContextWinApi: Falha ao localizar o Certificado com a Chave Privada.");
}

void PFXFileToCertContextWinApi(const std::filesystem::path& file, std::string_view password, CertContext& context) {
  const std::array<unsigned char, 32> digest = passwordDigest(password);
  auto entry = ListaStoresPFX().entry(file.string());
  {
    // The same file as imported, opened by the same password: nothing to read or check again.
    struct stat st {};
    // The fast path relies on stat of the path; if stat fails, the file is read below, where a
    // missing file raises std::system_error.
    if (::stat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      const FileIdentity now{st.st_dev, st.st_ino, st.st_size,
                             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
      std::lock_guard<std::mutex> lock(entry->importing);
      if (entry->store && entry->file == now && entry->passwordDigest == digest) {
        for (const auto& certificate : entry->store->certificates()) {
          if (certificate && keyReachable(*certificate)) {
            context = certificate;
            return;
          }
        }
      }
    }
  }

  bool tooLarge = false;
  FileIdentity identity;
  certstore::Bytes bytes = readWholeFile(file, certstore::storeConfig().maxPfxBytes, tooLarge, identity);
  if (tooLarge) importFailed(certstore::winerr::kFileTooLarge);

  std::lock_guard<std::mutex> lock(entry->importing);
  std::optional<certstore::CertificateStore> store;
  // A store imported from the same file is reused even under a new password;
  // PFXDataToCertContextWinApi still checks that password against the bytes just read.
  if (entry->store && entry->file == identity) store = entry->store;  // the same file as imported
  const bool cached = store.has_value();
  CertContext found;
  PFXDataToCertContextWinApi(bytes, password, store, found);
  // The entry changes only after success. The store and identity change only when imported now,
  // and the digest changes in either case, so the fast path then accepts this password.
  if (store && found) {
    if (!cached) {
      entry->store = std::move(store);
      entry->file = identity;
    }
    entry->passwordDigest = digest;
  }
  context = std::move(found);
}

}  // namespace zuzudid::certificates
