#include "remote/publish.h"

#include <memory>
#include <new>

#include "certificates/core/certificate_errors.h"
#include "certificates/lookup/lookup.h"
#include "certificates/store/certstore.h"
#include "certificates/store/system_errors.h"
#include "envelope/errors.h"
#include "pdf/litepdf_binding.h"
#include "remote/certificate_line.h"
#include "remote/errors.h"
#include "remote/zuzudid_metodos.h"
#include "support/ini_file.h"

namespace zuzudid::remote {
namespace {

// The answer envelope as the session sends it: made piece by piece from its packed file.
class EnvelopeAnswer final : public datasnap::StreamedText {
 public:
  explicit EnvelopeAnswer(std::shared_ptr<const envelope::Base64FileText> text) : text_(std::move(text)) {}
  std::uint64_t size() const override { return text_->size(); }
  void read(std::uint64_t offset, std::size_t count, std::string& out) const override {
    text_->read(offset, count, out);
  }

 private:
  std::shared_ptr<const envelope::Base64FileText> text_;
};

}  // namespace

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
                  call.setResult(std::make_shared<EnvelopeAnswer>(
                      self.AssinarPDF(call.string("prNomeTela"), call.take("prArquivo"), lines)));
                } catch (const pdf::TLitePDFException& e) {
                  // The PDF library's code for a PFX password that does not open the file.
                  if (pfx && e.getCode() == certstore::winerr::kInvalidPassword) attempts->failed(call.peerAddress());
                  throw;
                }
              });
}

std::optional<std::string> remoteClassName(const std::exception& e) {
  if (dynamic_cast<const certificates::ExceptionCertificadoZEQ*>(&e))
    return certificates::exceptionClassName(e);
  if (dynamic_cast<const pdf::TLitePDFException*>(&e)) return "TLitePDFException";
  if (dynamic_cast<const EConvertError*>(&e)) return "EConvertError";
  if (dynamic_cast<const EFCreateError*>(&e)) return "EFCreateError";
  if (dynamic_cast<const ETentativasSenhaExcedidas*>(&e)) return "ETentativasSenhaExcedidas";
  if (dynamic_cast<const EFOpenError*>(&e)) return "EFOpenError";
  if (dynamic_cast<const EZipException*>(&e)) return "EZipException";
  if (dynamic_cast<const support::EIniFileException*>(&e)) return "EIniFileException";
  if (dynamic_cast<const certstore::StoreError*>(&e)) return "EOSError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "EOutOfMemory";
  return "Exception";
}

}  // namespace zuzudid::remote
