#include "remote/zuzudid_metodos.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "certificates/lookup/lookup.h"
#include "envelope/envelope.h"
#include "remote/certificate_line.h"
#include "remote/errors.h"
#include "settings/settings.h"
#include "support/errors.h"
#include "support/file_descriptor.h"
#include "support/modules_folder.h"
#include "support/openssl_ptr.h"
#include "support/processor_share.h"
#include "support/secret_memory.h"
#include "support/temp_names.h"
#include "support/temp_sweeper.h"
#include "text/text.h"

namespace zuzudid::remote {
namespace {

// SHA-256 of bytes given in pieces, for the audit trail.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  void update(const void* data, std::size_t size) {
    EVP_DigestUpdate(context_.get(), data, size);
    bytes_ += size;
  }
  std::uint64_t bytes() const { return bytes_; }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
      text += digits[digest[i] >> 4];
      text += digits[digest[i] & 15];
    }
    return text;
  }

 private:
  support::OpenSslPtr<EVP_MD_CTX> context_;
  std::uint64_t bytes_ = 0;
};

// The SHA-256 and size of a file; nothing when it cannot be read (the digest only serves the
// audit trail, the call itself has already read the file).
void hashFile(const std::string& path, std::string& sha256, std::uint64_t& size) {
  const support::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return;
  const int fd = file.get();
  Sha256 digest;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  size = digest.bytes();
  sha256 = digest.hex();
}

// Writes the document of an envelope to path, creating or replacing the file, as it is
// inflated: the whole document is never held in memory. A failure removes the file again.
// digest, when given, sees every byte written.
void writeEnvelopeToFile(const std::string& path, std::string&& envelopeText, Sha256* digest) {
  support::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const int fd = file.get();
  if (fd < 0) {
    const int err = errno;
    throw EFCreateError("Cannot create file \"" + path + "\". " + support::systemErrorText(err));
  }
  const auto writeFailed = [&](int err) {
    return EFCreateError("Cannot create file \"" + path + "\". " + support::systemErrorText(err));
  };
  try {
    TBase64ZipUtils::arquivoBase64ZipadoToSinkInPlace(std::move(envelopeText),
                                                      [&](const unsigned char* data, std::size_t size) {
                                                        if (digest != nullptr) digest->update(data, size);
                                                        std::size_t done = 0;
                                                        while (done < size) {
                                                          const ssize_t n = ::write(fd, data + done, size - done);
                                                          if (n < 0) {
                                                            if (errno == EINTR) continue;
                                                            throw writeFailed(errno);
                                                          }
                                                          done += static_cast<std::size_t>(n);
                                                        }
                                                      });
  } catch (...) {
    file.reset();
    ::unlink(path.c_str());
    throw;
  }
  if (file.close() != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw writeFailed(err);
  }
}

// The answer envelope of the signed file, packed into an unnamed file in folder (gone with its
// descriptor), so that the answer's text is made piece by piece as the client fetches it.
std::shared_ptr<const envelope::Base64FileText> packAnswer(const std::string& signedFile, const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    const std::string path = folder + fNomeArquivoTemporario(".tmp");
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) {
    const int err = errno;
    throw EFCreateError("Cannot create file \"" + folder + "\". " + support::systemErrorText(err));
  }
  support::FileDescriptor packed(fd);
  std::uint64_t size = 0;
  TBase64ZipUtils::arquivoToZipSink(signedFile, [&](const unsigned char* data, std::size_t count) {
    for (std::size_t done = 0; done < count;) {
      const ssize_t n = ::write(fd, data + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : ENOSPC;
        throw EFCreateError("Cannot create file \"" + folder + "\". " + support::systemErrorText(err));
      }
      done += static_cast<std::size_t>(n);
    }
    size += count;
  });
  return std::make_shared<const envelope::Base64FileText>(packed.release(), size);
}

// The drive part of a path as Windows gives it: "C:" or "\\server\share"; "" for other paths.
std::string fileDrive(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
    const auto server = path.find('\\', 2);
    if (server == std::string::npos) return path;
    const auto share = path.find('\\', server + 1);
    return share == std::string::npos ? path : path.substr(0, share);
  }
  return {};
}

}  // namespace

std::string TZuzuDIDMetodos::registrationParameters(const std::string& executablePath, const std::string& library) {
  return "/s " + fileDrive(executablePath) + "\\ZEQ\\MODULOS\\DLL\\" + library;
}

void TZuzuDIDMetodos::RegistrarDLLsCOM() {
  // The certificate layer needs no registration on this platform; the parameter texts are
  // still built so that the routine keeps its contract, and no program is started.
  const std::string& exe = support::executablePath();
  for (const char* library : {"CAPICOM.DLL", "MSXML5.DLL"}) (void)registrationParameters(exe, library);
}

std::string TZuzuDIDMetodos::GetListaCertificadosServidor() {
  RegistrarDLLsCOM();
  std::string result;
  for (const auto& line : certificates::GetListaCertificados()) result += line + "\r\n";
  return result;
}

std::string TZuzuDIDMetodos::GetInfoCertificadoPorNome(const std::string& prNome) {
  return certificates::GetInfoCertificado(prNome);
}

std::string TZuzuDIDMetodos::GetInfoPrimeiroCertificadoPorNome(const std::string& prNome) {
  return certificates::GetInfoPrimeiroCertificado(prNome);
}

bool TZuzuDIDMetodos::ValidarSenhaCertificado(const std::string& prSerialCertificado,
                                              const std::string& prSenhaCertificado, std::string& prMensagemErro) {
  prMensagemErro.clear();
  RegistrarDLLsCOM();
  return certificates::ValidarSenhaCertificadoA3(prSerialCertificado, prSenhaCertificado, prMensagemErro);
}

std::shared_ptr<const envelope::Base64FileText> TZuzuDIDMetodos::AssinarPDF(const std::string& prNomeTela,
                                                                            std::string prArquivo,
                                                                            const std::string& prDadosCertificados,
                                                                            SigningFacts* facts,
                                                                            const ClientAttempts* attempts) {
  // A failed call leaves its files for inspection; ending by an exception sweeps temp/ so that
  // such files expire and stay within the size limit.
  const support::TempSweeper::CallInFlight inFlight(support::processTempSweeper());
  const SigningContext context = processSigningContext();
  const std::string t0 = context.tempFolder + fNomeArquivoTemporario(".tmp");
  {
    std::optional<Sha256> digest;
    if (facts != nullptr) digest.emplace();
    const support::ProcessorShare::Turn turn(support::processorBoundWork());
    writeEnvelopeToFile(t0, std::move(prArquivo), digest ? &*digest : nullptr);
    if (digest) {
      facts->sizeBefore = digest->bytes();
      facts->sha256Before = digest->hex();
    }
  }

  const std::vector<std::string_view> lineViews = text::splitLines(prDadosCertificados);
  std::vector<std::string> lines(lineViews.begin(), lineViews.end());
  const support::WipedStrings wipeLines(lines);  // PFX lines carry encoded passwords
  std::vector<std::string> temporaryFiles{t0};
  const std::string signedFile = AssinarPDFComCertificados(prNomeTela, t0, lines, temporaryFiles, context,
                                                           facts != nullptr ? &facts->certificates : nullptr, attempts);
  std::shared_ptr<const envelope::Base64FileText> result;
  {
    // Unpacking and packing are most of a call's processor time; the signing job is not taken
    // in turn, as a token may keep it waiting on the device.
    const support::ProcessorShare::Turn turn(support::processorBoundWork());
    if (facts != nullptr) hashFile(signedFile, facts->sha256After, facts->sizeAfter);
    result = packAnswer(signedFile, context.tempFolder);
  }

  // Only a call that succeeded cleans up; a file that cannot be deleted stays.
  for (const auto& file : temporaryFiles) std::remove(file.c_str());
  return result;
}

std::string litePDFDirectoryFor(const std::string& modulesFolder) {
  // The configuration file lives in the same mapped folder; reuse its path rule.
  return support::folderOf(fCaminhoArquivoConfiguracao(modulesFolder));
}

SigningContext processSigningContext() {
  const Settings& settings = currentSettings();
  SigningContext context;
  context.tempFolder = vPastaModulos() + "temp/";
  context.pathMap = settings.pathMap;
  context.maxPfxBytes = settings.maxPfxBytes;
  for (const auto& folder : settings.pfxFolders) context.pfxFolders.push_back(folder.string());
  return context;
}

}  // namespace zuzudid::remote
