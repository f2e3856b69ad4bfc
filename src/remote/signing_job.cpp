#include "remote/signing_job.h"

#include <sys/stat.h>

#include <ctime>
#include <optional>

#include "certificates/core/password_codec.h"
#include "certificates/store/certstore.h"
#include "certificates/store/system_errors.h"
#include "certificates/store/validity.h"
#include "pdf/pdf.h"
#include "remote/certificate_line.h"
#include "remote/client_paths.h"
#include "remote/errors.h"
#include "support/secret_memory.h"
#include "support/temp_names.h"
#include "text/text.h"

namespace zuzudid::remote {
namespace {

// What the audit trail keeps of the certificate a line signed with, or was refused.
void describeSigner(AuditCertificate& audited, const certstore::Certificate& certificate) {
  audited.serial = certificate.serialNumber();
  audited.commonName = certstore::commonName(certificate);
  audited.notAfter = certificate.notAfter();
}

// A document the PDF library cannot read. The library's message names the file it was given,
// a path of the server's: the client's message names "the document" instead.
class EDocumentoDanificado final : public pdf::TLitePDFException {
 public:
  EDocumentoDanificado(const pdf::TLitePDFException& e, const std::string& path)
      : pdf::TLitePDFException(e.getCode(), text::utf8ToAnsi(withoutPath(e.what(), path))) {}
  const char* cause() const noexcept override { return "damaged_document"; }

 private:
  static std::string withoutPath(std::string message, const std::string& path) {
    for (auto at = message.find(path); at != std::string::npos; at = message.find(path, at))
      message.replace(at, path.size(), "document");
    return message;
  }
};

}  // namespace

AuditCertificate auditCertificate(const std::string& store, const std::string& kind,
                                  const certstore::Certificate* certificate) {
  AuditCertificate c;
  c.store = store;
  c.kind = kind;
  if (certificate != nullptr) describeSigner(c, *certificate);
  return c;
}

std::string AssinarPDFComCertificados(const std::string& prNomeTela, const std::string& caminho,
                                      const std::vector<std::string>& linhas,
                                      std::vector<std::string>& arquivosTemporarios, const SigningContext& context,
                                      std::vector<AuditCertificate>* certificates, const ClientAttempts* attempts) {
  std::vector<CertificateLine> lines;
  for (const auto& line : linhas) lines.emplace_back(line);
  return AssinarPDFComCertificados(prNomeTela, caminho, lines, arquivosTemporarios, context, certificates, attempts);
}

std::string AssinarPDFComCertificados(const std::string& prNomeTela, const std::string& caminho,
                                      const std::vector<CertificateLine>& linhas,
                                      std::vector<std::string>& arquivosTemporarios, const SigningContext& context,
                                      std::vector<AuditCertificate>* certificates, const ClientAttempts* attempts) {
  std::string current = caminho;
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    // A new document and signer per line: nothing carries over but the current file.
    pdf::TLitePDF lpdf;
    pdf::MPdfSigner signer;
    try {
      lpdf.LoadFromFile(current, "", true, true);
    } catch (const pdf::TLitePDFException& e) {
      // The library names the file when the file is what it cannot read; other failures
      // (the library itself missing) go on as they are.
      if (std::string_view(e.what()).find(current) == std::string_view::npos) throw;
      throw EDocumentoDanificado(e, current);
    }
    signer.Clear();

    const std::vector<std::string>& fields = linhas[i].fields();
    requireFields(fields, i + 1);
    std::optional<PfxFile> pfx;  // open until the line is signed
    AuditCertificate* audited = nullptr;
    if (certificates != nullptr) {
      AuditCertificate c;
      c.kind = isStoreKind(fields[6]) ? fields[6] : "PFX";
      if (isStoreKind(fields[6]))
        c.store = isUserStore(fields[5]) ? "user" : "machine";
      else
        c.pfxFile = fields[7];
      certificates->push_back(std::move(c));
      audited = &certificates->back();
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

    try {
      if (signer.UsePFX()) {
        // Reserved before the password is tried: parallel guesses never pass the limit.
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
        // Known before the signature is tried: a failing key still leaves its certificate in the entry.
        if (audited != nullptr) describeSigner(*audited, *signer.SigningCertificate());
        signer.SignToFileEx(lpdf, current, signatureName, page, rect, 0);
      }
    } catch (const pdf::ECertificadoForaDaValidade& e) {
      if (audited != nullptr) describeSigner(*audited, *e.certificate());
      throw;
    }
    if (audited != nullptr && signer.UsePFX()) {
      if (const certstore::CertificatePtr used = signer.SigningCertificate()) describeSigner(*audited, *used);
    }
    ::chmod(current.c_str(), 0600);  // the library saves with the usual permissions; documents stay private
    lpdf.Close();
  }
  return current;
}

}  // namespace zuzudid::remote
