#include "remote/publish.h"

#include <memory>

#include "certificates/core/certificate_errors.h"
#include "certificates/lookup/lookup.h"
#include "certificates/store/certstore.h"
#include "certificates/store/system_errors.h"
#include "pdf/litepdf_binding.h"
#include "remote/certificate_line.h"
#include "remote/errors.h"
#include "remote/zuzudid_metodos.h"

namespace zuzudid::remote {

void publishZuzuDIDMetodos(datasnap::MethodTable& table) {
  publishZuzuDIDMetodos(table, std::make_shared<PasswordAttempts>());
}

void publishZuzuDIDMetodos(datasnap::MethodTable& table, std::shared_ptr<PasswordAttempts> attempts) {
  using datasnap::in;
  using datasnap::out;
  using datasnap::Returns;
  using Call = datasnap::Call;
  table.publish<TZuzuDIDMetodos>("TZuzuDIDMetodos", [] { return std::make_unique<TZuzuDIDMetodos>(); })
      .method("GetListaCertificadosServidor", {}, Returns::String,
              [](TZuzuDIDMetodos& self, Call& call) { call.setResult(self.GetListaCertificadosServidor()); })
      .method("GetInfoCertificadoPorNome", {in("prNome")}, Returns::String,
              [](TZuzuDIDMetodos& self, Call& call) {
                call.setResult(self.GetInfoCertificadoPorNome(call.string("prNome")));
              })
      .method("GetInfoPrimeiroCertificadoPorNome", {in("prNome")}, Returns::String,
              [](TZuzuDIDMetodos& self, Call& call) {
                call.setResult(self.GetInfoPrimeiroCertificadoPorNome(call.string("prNome")));
              })
      .method("ValidarSenhaCertificado",
              {in("prSerialCertificado"), in("prSenhaCertificado"), out("prMensagemErro")}, Returns::Boolean,
              [attempts](TZuzuDIDMetodos& self, Call& call) {
                std::string message;
                bool ok = false;
                if (auto refusal = attempts->refusal(call.peerAddress())) {
                  message = std::move(*refusal);
                } else {
                  ok = self.ValidarSenhaCertificado(call.string("prSerialCertificado"),
                                                    call.string("prSenhaCertificado"), message);
                  if (!ok && message == certificates::kMensagemSenhaIncorreta) attempts->failed(call.peerAddress());
                }
                call.set("prMensagemErro", message);
                call.setResult(ok);
              })
      .method("AssinarPDF", {in("prNomeTela"), in("prArquivo"), in("prDadosCertificados")}, Returns::String,
              [attempts](TZuzuDIDMetodos& self, Call& call) {
                const std::string& lines = call.string("prDadosCertificados");
                const bool pfx = anyPfxLine(lines);
                if (pfx) {
                  if (auto refusal = attempts->refusal(call.peerAddress())) throw ETentativasSenhaExcedidas(*refusal);
                }
                try {
                  call.setResult(self.AssinarPDF(call.string("prNomeTela"), call.string("prArquivo"), lines));
                } catch (const pdf::TLitePDFException& e) {
                  // The PDF library's code for a PFX password that does not open the file.
                  if (pfx && e.getCode() == certstore::winerr::kInvalidPassword) attempts->failed(call.peerAddress());
                  throw;
                }
              });
}

}  // namespace zuzudid::remote
