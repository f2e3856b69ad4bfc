#pragma once
// TZuzuDIDMetodos: the class the server publishes. Its five methods are everything a client can
// ask of the system. It keeps no state; the server makes one instance per client session.
#include <memory>
#include <string>

#include "envelope/base64_file_text.h"
#include "remote/signing_job.h"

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
  // Signs the document of the envelope prArquivo once per line of prDadosCertificados and
  // returns it in the same envelope, kept packed in an unnamed temporary file and made into
  // text piece by piece as it is read. prArquivo is consumed: it is decoded in its own buffer,
  // which is freed once the document is on disk. facts, when given, receives what the audit
  // trail records (document digests and sizes, the lines' certificates) as far as the call gets.
  // attempts, when given, counts the PFX lines' password tries (AssinarPDFComCertificados).
  std::shared_ptr<const envelope::Base64FileText> AssinarPDF(const std::string& prNomeTela, std::string prArquivo,
                                                             const std::string& prDadosCertificados,
                                                             SigningFacts* facts = nullptr,
                                                             const ClientAttempts* attempts = nullptr);

  // Registration of the certificate libraries the Windows original needs before listing and PIN
  // checks. Nothing needs registering here: the command texts are built and nothing is started.
  static void RegistrarDLLsCOM();
  // The parameter texts the registration would hand to the registering program, for an
  // executable at executablePath: "/s <drive>\ZEQ\MODULOS\DLL\<library>".
  static std::string registrationParameters(const std::string& executablePath, const std::string& library);
};

// The folder the PDF library is loaded from: the modules folder, with a path segment
// "/SERVIDOR/" (any case) replaced by "/MODULOS/". Set once at start-up, before the first call.
std::string litePDFDirectoryFor(const std::string& modulesFolder);

// The signing context of the running process: modules folder + "temp/", the PATH_MAP,
// PFX_FOLDERS and MAX_PFX_BYTES settings.
SigningContext processSigningContext();

}  // namespace zuzudid::remote
