#include "remote/zuzudid_metodos.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "certificates/lookup/lookup.h"
#include "envelope/envelope.h"
#include "remote/certificate_line.h"
#include "remote/errors.h"
#include "settings/settings.h"
#include "support/errors.h"
#include "support/file_descriptor.h"
#include "support/secret_memory.h"
#include "support/modules_folder.h"
#include "support/temp_names.h"
#include "support/temp_sweeper.h"
#include "text/text.h"

namespace zuzudid::remote {
namespace {

// Writes the document of an envelope to path, creating or replacing the file, as it is
// inflated: the whole document is never held in memory. A failure removes the file again.
void writeEnvelopeToFile(const std::string& path, std::string_view envelopeText) {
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
    TBase64ZipUtils::arquivoBase64ZipadoToSink(envelopeText, [&](const unsigned char* data, std::size_t size) {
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
  const std::string exe = support::executablePath();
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

std::string TZuzuDIDMetodos::AssinarPDF(const std::string& prNomeTela, const std::string& prArquivo,
                                        const std::string& prDadosCertificados) {
  // A failed call leaves its files for inspection; ending by an exception sweeps temp/ so that
  // such files expire and stay within the size limit.
  const support::TempSweeper::CallInFlight inFlight(support::processTempSweeper());
  const SigningContext context = processSigningContext();
  const std::string t0 = context.tempFolder + fNomeArquivoTemporario(".tmp");
  writeEnvelopeToFile(t0, prArquivo);

  const std::vector<std::string_view> lineViews = text::splitLines(prDadosCertificados);
  std::vector<std::string> lines(lineViews.begin(), lineViews.end());
  const support::WipedStrings wipeLines(lines);  // PFX lines carry encoded passwords
  std::vector<std::string> temporaryFiles{t0};
  const std::string signedFile = AssinarPDFComCertificados(prNomeTela, t0, lines, temporaryFiles, context);
  std::string result = TBase64ZipUtils::arquivoToBase64Zipado(signedFile);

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
