/*
 * Moves document bytes between client and server files and serves the listing, lookup and PIN
 * calls. writeEnvelopeToFile unpacks a client's packed envelope into a new private file, showing
 * each byte to an observer, and removes the file on any failure. packAnswer zips a signed file
 * into an unnamed temporary file and hands its descriptor and size to the reply. The
 * TZuzuDIDMetodos methods pass straight to the certificate lookup; the listing and PIN check run
 * RegistrarDLLsCOM first. processSigningContext builds the signing job's context from the current
 * settings and the modules folder.
 */
#include "remote/zuzudid_metodos.h"

#include <fcntl.h>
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
#include "support/secret_memory.h"
#include "support/temp_names.h"
#include "text/text.h"

namespace zuzudid::remote {

// envelopeText is moved in and decoded in place. The file is created with mode 0600 and truncated
// if it exists. Every failure path closes and unlinks the file, so a failed call leaves no partial
// document behind.
void writeEnvelopeToFile(const std::string& path, std::string&& envelopeText, const ByteObserver& observe) {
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
                                                        // The observer sees each piece before it is written,
                                                        // so the digest covers exactly the bytes handed to
                                                        // write.
                                                        if (observe) observe(data, size);
                                                        std::size_t done = 0;
                                                        // write may take fewer bytes than asked; the loop
                                                        // resumes at done, and an EINTR retries the same
                                                        // piece.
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
    // The descriptor is closed before the unlink, and the caught error is rethrown unchanged.
    file.reset();
    ::unlink(path.c_str());
    throw;
  }
  // close can still report a write error; the file is then removed like any other failure.
  if (file.close() != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw writeFailed(err);
  }
}

// O_TMPFILE makes a file with no name in folder, gone once its descriptor closes. On success the
// descriptor is released to the returned Base64FileText together with the zipped size.
std::shared_ptr<const envelope::Base64FileText> packAnswer(const std::string& signedFile, const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errors mean the file system or kernel has no unnamed files; any other error is reported
  // below as it is.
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
      // A write of zero bytes is reported as ENOSPC, so the loop cannot spin forever without
      // progress.
      if (n <= 0) {
        const int err = n < 0 ? errno : ENOSPC;
        throw EFCreateError("Cannot create file \"" + folder + "\". " + support::systemErrorText(err));
      }
      done += static_cast<std::size_t>(n);
    }
    // size counts the bytes of each piece the zip sink hands over, which is the length of the
    // packed file.
    size += count;
  });
  return std::make_shared<const envelope::Base64FileText>(packed.release(), size);
}

namespace {

// The drive part of a path as Windows gives it: "C:" or "\\server\share"; "" for other paths.
std::string fileDrive(const std::string& path) {
  // For example, "C:\\x.exe" gives "C:", "\\\\srv\\sh\\dir" gives "\\\\srv\\sh", and "\\\\srv" (no
  // share) gives the whole path.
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
  // For example, exe "C:\\ZEQ\\app.exe" and "CAPICOM.DLL" give "/s
  // C:\\ZEQ\\MODULOS\\DLL\\CAPICOM.DLL". A path with no drive gives "/s \\ZEQ\\...".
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
  // Each line gets "\r\n", and an empty list gives "".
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
  // Cleared first, so a value left by the caller is never read as the reason for a refusal.
  prMensagemErro.clear();
  RegistrarDLLsCOM();
  return certificates::ValidarSenhaCertificadoA3(prSerialCertificado, prSenhaCertificado, prMensagemErro);
}

std::string litePDFDirectoryFor(const std::string& modulesFolder) {
  // The configuration file lives in the same mapped folder; reuse its path rule.
  return support::folderOf(fCaminhoArquivoConfiguracao(modulesFolder));
}

SigningContext processSigningContext() {
  const Settings& settings = currentSettings();
  SigningContext context;
  // "temp/" keeps the rule that tempFolder ends with "/".
  context.tempFolder = vPastaModulos() + "temp/";
  context.pathMap = settings.pathMap;
  context.maxPfxBytes = settings.maxPfxBytes;
  for (const auto& folder : settings.pfxFolders) context.pfxFolders.push_back(folder.string());
  return context;
}

}  // namespace zuzudid::remote
