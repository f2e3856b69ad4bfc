#include "remote/signing_job.h"

#include <sys/stat.h>
#include <optional>

#include "certificates/core/password_codec.h"
#include "pdf/pdf.h"
#include "remote/certificate_line.h"
#include "remote/client_paths.h"
#include "support/secret_memory.h"
#include "support/temp_names.h"

namespace zuzudid::remote {

std::string AssinarPDFComCertificados(const std::string& prNomeTela, const std::string& caminho,
                                      const std::vector<std::string>& linhas,
                                      std::vector<std::string>& arquivosTemporarios,
                                      const SigningContext& context) {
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

    if (signer.UsePFX())
      signer.SignToFileExPFX(lpdf, current, signatureName, page, rect, 0);
    else
      signer.SignToFileEx(lpdf, current, signatureName, page, rect, 0);
    ::chmod(current.c_str(), 0600);  // the library saves with the usual permissions; documents stay private
    lpdf.Close();
  }
  return current;
}

}  // namespace zuzudid::remote
