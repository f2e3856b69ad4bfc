#include "certificates/core/pfx_import.h"

#include "certificates/core/certificate_readers.h"
#include "text/text.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace zuzudid::certificates {

std::shared_ptr<PfxStoreCache::Entry> PfxStoreCache::entry(std::string_view fileName) {
  std::string key = text::unicodeUpper(fileName);
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = entries_[key];
  if (!slot) slot = std::make_shared<Entry>();
  return slot;
}

std::size_t PfxStoreCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const auto& [name, entry] : entries_) {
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
  try {
    certificate.keyInfo();
    return true;
  } catch (const certstore::StoreError&) {
    return false;
  }
}

certstore::Bytes readWholeFile(const std::filesystem::path& file, std::uint64_t limit, bool& tooLarge) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) throw std::system_error(EISDIR, std::generic_category(), file.string());
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), file.string());
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0) throw std::system_error(EIO, std::generic_category(), file.string());
  tooLarge = std::uint64_t(size) > limit;
  if (tooLarge) return {};
  certstore::Bytes bytes(static_cast<std::size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size))
    throw std::system_error(EIO, std::generic_category(), file.string());
  return bytes;
}

[[noreturn]] void importFailed(std::uint32_t code) {
  certstore::setLastError(code);
  throw ExceptionCertificadoZEQ("PFXDataToCertContextWinApi: Falha em \"PFXImportCertStore\" Erro: " +
                                codeCrSystemText(code));
}

} // namespace

void PFXDataToCertContextWinApi(const certstore::Bytes& data, std::string_view password,
                                std::optional<certstore::CertificateStore>& store, CertContext& context) {
  if (!certstore::isPfxBlob(data))
    throw ExceptionCertificadoZEQ("PFXDataToCertContextWinApi: DadosPFX informado não são válidos");
  // The password travels as the clients' single-byte text.
  std::string ansi = text::utf8ToAnsi(password);
  std::string pass = text::ansiToUtf8(ansi);
  OPENSSL_cleanse(ansi.data(), ansi.size());
  struct Cleanse {
    std::string& s;
    ~Cleanse() { OPENSSL_cleanse(s.data(), s.size()); }
  } cleanse{pass};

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
  bool tooLarge = false;
  certstore::Bytes bytes = readWholeFile(file, certstore::storeConfig().maxPfxBytes, tooLarge);
  if (tooLarge) importFailed(certstore::winerr::kFileTooLarge);

  auto entry = ListaStoresPFX().entry(file.string());
  std::lock_guard<std::mutex> lock(entry->importing);
  std::optional<certstore::CertificateStore> store = entry->store;
  const bool cached = store.has_value();
  CertContext found;
  PFXDataToCertContextWinApi(bytes, password, store, found);
  if (!cached && store && found) entry->store = std::move(store);
  context = std::move(found);
}

} // namespace zuzudid::certificates
