#pragma once
// TZuzuDIDMetodos: the class the server publishes. Its methods answer the lookups and the PIN
// check; signing is the signing service's (signing_service.h), with the envelope form of the
// document and the answer made here. It keeps no state.
#include <memory>
#include <string>

#include "envelope/base64_file_text.h"
#include "remote/signing_job.h"
#include "remote/signing_service.h"

namespace zuzudid::remote {

class TZuzuDIDMetodos {
 public:
  // The certificates installed on the server, one list line each, every line followed by CR LF.
  std::string GetListaCertificadosServidor();
  // The info line of the certificate whose subject contains prNome ("" when none).
  std::string GetInfoCertificadoPorNome(const std::string& prNome);
  std::string GetInfoPrimeiroCertificadoPorNome(const std::string& prNome);
  // Checks an A3 certificate's PIN (prSenhaCertificado encoded by the password codec).
  bool ValidarSenhaCertificado(const std::string& prSerialCertificado, const std::string& prSenhaCertificado,
                               std::string& prMensagemErro);
  // Registration of the certificate libraries the Windows original needs before listing and PIN
  // checks. Nothing needs registering here: the command texts are built and nothing is started.
  static void RegistrarDLLsCOM();
  // The parameter texts the registration would hand to the registering program, for an
  // executable at executablePath: "/s <drive>\ZEQ\MODULOS\DLL\<library>".
  static std::string registrationParameters(const std::string& executablePath, const std::string& library);
};

// Writes the document of an envelope (Base64 of a zip) to path, creating or replacing the file,
// as it is inflated: the whole document is never held in memory. A failure removes the file
// again. observe, when set, sees every byte written.
void writeEnvelopeToFile(const std::string& path, std::string&& envelopeText, const ByteObserver& observe);

// The answer envelope of the signed file, packed into an unnamed file in folder (gone with its
// descriptor), so that the answer's text is made piece by piece as the client fetches it.
std::shared_ptr<const envelope::Base64FileText> packAnswer(const std::string& signedFile, const std::string& folder);

// The folder the PDF library is loaded from: the modules folder, with a path segment
// "/SERVIDOR/" (any case) replaced by "/MODULOS/". Set once at start-up, before the first call.
std::string litePDFDirectoryFor(const std::string& modulesFolder);

// The signing context of the running process: modules folder + "temp/", the PATH_MAP,
// PFX_FOLDERS and MAX_PFX_BYTES settings.
SigningContext processSigningContext();

}  // namespace zuzudid::remote
