#include "remote/signing_job.h"

#include <optional>

#include "certificates/core/password_codec.h"
#include "datasnap/secret_memory.h"
#include "pdf/pdf.h"
#include "remote/certificate_line.h"
#include "remote/client_paths.h"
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
    const datasnap::WipedStrings wipeFields(fields);  // field 8 is an encoded password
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

    const std::string signatureName = prNomeTela + " (" + std::to_string(lpdf.GetSignatureCount() + 1) + ")";

    // Read in this order, so that the first bad field named is the page's.
    const std::int32_t page = strToInt(fields[0]);
    const std::int32_t bottom = strToInt(fields[4]);
    const std::int32_t right = strToInt(fields[3]);
    const std::int32_t top = strToInt(fields[2]);
    const std::int32_t left = strToInt(fields[1]);
    const pdf::TRect rect{left, top, right, bottom};

    // The page goes on as the library's unsigned index: a negative page is past the last one.
    if (signer.UsePFX())
      signer.SignToFileExPFX(lpdf, current, signatureName, static_cast<unsigned>(page), rect, 0);
    else
      signer.SignToFileEx(lpdf, current, signatureName, static_cast<unsigned>(page), rect, 0);
    lpdf.Close();
  }
  return current;
}

}  // namespace zuzudid::remote
