#pragma once
// The signing job of one AssinarPDF call: one incremental signature per certificate-data line,
// each on the output of the previous one, each written to a new temporary file.
#include <string>
#include <vector>

#include "certificates/store/certstore.h"
#include "remote/audit_record.h"
#include "remote/certificate_line.h"
#include "remote/password_attempts.h"

namespace zuzudid::remote {

// What the job needs from the process: where temporary files go, how client paths map onto
// local ones, the folders PFX files may come from and the largest PFX file accepted.
struct SigningContext {
  std::string tempFolder;  // ends with "/"
  std::vector<std::pair<std::string, std::string>> pathMap;
  std::uint64_t maxPfxBytes = 0;
  std::vector<std::string> pfxFolders;  // besides the folders of pathMap
};

// Signs caminho once per line of linhas, in order; the signature field of line k is named
// prNomeTela + " (" + (signatures in the document before it + 1) + ")", each "." of prNomeTela
// written as "_" (a period separates the parts of a field's full name). A line's page and
// rectangle are checked before its signature is made (readPlacement). Every file the job
// creates is appended to arquivosTemporarios as soon as its name is taken (before it is
// written). Returns the last file written, or caminho when linhas is empty. Any failure stops
// the job and goes on to the caller unchanged; the files written so far stay.
// certificates, when given, receives each line's certificate for the audit trail (its store and
// kind, serial and subject CN, or the PFX file's name) before the line is signed.
// attempts, when given, has each PFX line's password try reserved for the file (as resolved
// here) just before the signature: a refusal throws ETentativasSenhaExcedidas, and the try ends
// right, wrong (the library's wrong-password code) or released by any other failure.
std::string AssinarPDFComCertificados(const std::string& prNomeTela, const std::string& caminho,
                                      const std::vector<CertificateLine>& linhas,
                                      std::vector<std::string>& arquivosTemporarios, const SigningContext& context,
                                      std::vector<AuditCertificate>* certificates = nullptr,
                                      const ClientAttempts* attempts = nullptr);
// The same with the lines as text, each split here.
std::string AssinarPDFComCertificados(const std::string& prNomeTela, const std::string& caminho,
                                      const std::vector<std::string>& linhas,
                                      std::vector<std::string>& arquivosTemporarios, const SigningContext& context,
                                      std::vector<AuditCertificate>* certificates = nullptr,
                                      const ClientAttempts* attempts = nullptr);

// The audit description of a certificate (serial, subject CN and end of validity; nothing when
// it is null).
AuditCertificate auditCertificate(const std::string& store, const std::string& kind,
                                  const certstore::Certificate* certificate);

}  // namespace zuzudid::remote
