#include "remote/signing_job.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <optional>

#include "certificates/core/password_codec.h"
#include "certificates/store/certstore.h"
#include "certificates/store/system_errors.h"
#include "pdf/pdf.h"
#include "remote/certificate_line.h"
#include "remote/client_paths.h"
#include "remote/errors.h"
#include "support/openssl_ptr.h"
#include "support/secret_memory.h"
#include "support/temp_names.h"

namespace zuzudid::remote {
namespace {

std::string commonNameOf(const X509* x509) {
  const X509_NAME* subject = X509_get_subject_name(x509);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  const support::OpenSslBytes owned(utf8);
  if (length < 0) return {};
  return std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
}

// The certificate a store line signs with: the one the signer finds, by the same lookup.
AuditCertificate storeLineCertificate(const std::vector<std::string>& fields) {
  const bool user = isUserStore(fields[5]);
  const auto location = user ? certstore::StoreLocation::CurrentUser : certstore::StoreLocation::LocalMachine;
  certstore::CertificatePtr certificate;
  try {
    certificate = certstore::CertificateStore::findInStoreBySubject(location, fields[7]);
  } catch (const std::exception&) {
    // The signer meets the same failure and reports it; the entry names the line without it.
  }
  AuditCertificate c =
      auditCertificate(user ? "user" : "machine", fields[6], certificate ? certificate->x509() : nullptr);
  if (certificate) c.serial = certificate->serialNumber();
  return c;
}

}  // namespace

AuditCertificate auditCertificate(const std::string& store, const std::string& kind, const x509_st* x509) {
  AuditCertificate c;
  c.store = store;
  c.kind = kind;
  if (x509 != nullptr) c.commonName = commonNameOf(x509);
  return c;
}

std::string AssinarPDFComCertificados(const std::string& prNomeTela, const std::string& caminho,
                                      const std::vector<std::string>& linhas,
                                      std::vector<std::string>& arquivosTemporarios, const SigningContext& context,
                                      std::vector<AuditCertificate>* certificates, const ClientAttempts* attempts) {
  std::string current = caminho;
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    // A new document and signer per line: nothing carries over but the current file.
    pdf::TLitePDF lpdf;
    pdf::MPdfSigner signer;
    lpdf.LoadFromFile(current, "", true, true);
    signer.Clear();

    std::vector<std::string> fields = splitFields(linhas[i]);
    const support::WipedStrings wipeFields(fields);  // field 8 is an encoded password
    requireFields(fields, i + 1);
    std::optional<PfxFile> pfx;  // open until the line is signed
    if (certificates != nullptr) {
      if (isStoreKind(fields[6])) {
        certificates->push_back(storeLineCertificate(fields));
      } else {
        AuditCertificate c;
        c.kind = "PFX";
        c.pfxFile = fields[7];
        certificates->push_back(std::move(c));
      }
    }
    if (isStoreKind(fields[6])) {
      signer.setUsePFX(false);
      signer.setCertSubjectStr(fields[7]);
      signer.setLocalMachine(!isUserStore(fields[5]));
    } else {
      pfx.emplace(openPfxFile(fields[7], PfxRules{context.pathMap, context.pfxFolders, context.maxPfxBytes}));
      signer.setUsePFX(true);
      signer.setPFXFile(pfx->path());
      signer.setPFXPassword(certificates::CriptografarSenha(fields[8], false));
    }

    current = context.tempFolder + fNomeArquivoTemporario(".tmp");
    arquivosTemporarios.push_back(current);

    const std::string signatureName =
        fieldNameBase(prNomeTela) + " (" + std::to_string(lpdf.GetSignatureCount() + 1) + ")";

    // Checked here, before anything is written: the library would refuse the same values with
    // a message that cannot name the client's line and field.
    const double pointsPerUnit = pdf::TLitePDF::UnitToInchEx(lpdf.GetUnit(), 1.0) * 72.0;
    const SignaturePlacement at = readPlacement(fields, i + 1, pointsPerUnit);
    const pdf::TRect rect{at.left, at.top, at.right, at.bottom};
    const auto page = static_cast<unsigned>(at.page);

    if (signer.UsePFX()) {
      std::optional<PasswordAttempts::Attempt> attempt;
      if (attempts != nullptr) {
        attempt.emplace(attempts->reserve("PFX file " + pfx->resolvedPath()));
        if (attempt->refusal()) throw ETentativasSenhaExcedidas(*attempt->refusal());
      }
      try {
        signer.SignToFileExPFX(lpdf, current, signatureName, page, rect, 0);
      } catch (const pdf::TLitePDFException& e) {
        // The PDF library's code for a PFX password that does not open the file.
        if (attempt && e.getCode() == certstore::winerr::kInvalidPassword) attempt->wrong();
        throw;
      }
      if (attempt) attempt->right();
    } else {
      signer.SignToFileEx(lpdf, current, signatureName, page, rect, 0);
    }
    ::chmod(current.c_str(), 0600);  // the library saves with the usual permissions; documents stay private
    lpdf.Close();
  }
  return current;
}

}  // namespace zuzudid::remote
