#include "remote/publish.h"

#include <chrono>
#include <iterator>
#include <memory>

#include "certificates/core/certificate_errors.h"
#include "certificates/lookup/lookup.h"
#include "certificates/store/certstore.h"
#include "datasnap/errors.h"
#include "remote/errors.h"
#include "remote/zuzudid_metodos.h"
#include "support/log.h"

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

constexpr const char* kMethodNames[] = {"GetListaCertificadosServidor", "GetInfoCertificadoPorNome",
                                        "GetInfoPrimeiroCertificadoPorNome", "ValidarSenhaCertificado", "AssinarPDF"};

// The outcome a failed call gives the audit entry and the metrics: the failure's cause when it
// names one, else the class the client sees.
std::string outcomeOf(const std::exception& e) {
  if (const auto* named = dynamic_cast<const support::NamedError*>(&e); named != nullptr && named->cause() != nullptr)
    return named->cause();
  return datasnap::wireClassName(e);
}

// Runs one call under the observers: counts it as running, times it, names its outcome
// ("success", what body sets, or the class of the error it throws) and hands the figures to the
// metrics and, when audit is given, the entry to the audit trail. An observer never changes
// what the call answers.
template <class Body>
void observed(const CallObservers& observers, const char* method, AuditRecord* audit, Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  const CallMetrics::Running running(observers.metrics.get());
  std::string outcome = "success";
  const auto finish = [&] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    try {
      if (observers.metrics) observers.metrics->record(observers.metrics->methodIndex(method), outcome, elapsed);
      if (audit != nullptr && observers.audit) {
        audit->duration = std::chrono::duration_cast<std::chrono::microseconds>(elapsed);
        audit->outcome = outcome;
        observers.audit->write(*audit);
      }
    } catch (const std::exception& e) {
      support::logMessage(support::LogPriority::Error, std::string("audit of ") + method + ": " + e.what());
    }
  };
  try {
    body(outcome);
  } catch (const std::exception& e) {
    outcome = outcomeOf(e);
    finish();
    throw;
  } catch (...) {
    outcome = "Exception";
    finish();
    throw;
  }
  finish();
}

// The audit entry of a call, with what the connection tells about the client.
AuditRecord auditRecordOf(const char* method, const datasnap::Call& call) {
  AuditRecord record;
  record.time = std::chrono::system_clock::now();
  record.method = method;
  auto [address, port] = splitPeer(call.peer());
  record.clientAddress = call.peerAddress().empty() ? address : call.peerAddress();
  record.clientPort = port;
  return record;
}

// The certificate a PIN check names: serial as sent, subject CN when the current user's store
// holds it.
AuditCertificate pinCertificate(const std::string& serial) {
  certstore::CertificatePtr certificate;
  try {
    certificate = certstore::CertificateStore::open(certstore::StoreLocation::CurrentUser).findBySerial(serial);
  } catch (const std::exception&) {
    // The check itself has met and answered the same failure.
  }
  AuditCertificate c = auditCertificate("user", "A3", certificate.get());
  c.serial = serial;
  return c;
}

}  // namespace

std::vector<std::string> zuzuDIDMethodNames() { return {std::begin(kMethodNames), std::end(kMethodNames)}; }

void publishZuzuDIDMetodos(datasnap::MethodTable& table) {
  publishZuzuDIDMetodos(table, std::make_shared<PasswordAttempts>());
}

void publishZuzuDIDMetodos(datasnap::MethodTable& table, std::shared_ptr<PasswordAttempts> attempts) {
  publishZuzuDIDMetodos(table, std::move(attempts), CallObservers{});
}

void publishZuzuDIDMetodos(datasnap::MethodTable& table, std::shared_ptr<PasswordAttempts> attempts,
                           CallObservers observers) {
  using datasnap::in;
  using datasnap::out;
  using datasnap::Returns;
  using Call = datasnap::Call;
  const auto o = std::make_shared<const CallObservers>(std::move(observers));
  table.publish<TZuzuDIDMetodos>("TZuzuDIDMetodos", [] { return std::make_unique<TZuzuDIDMetodos>(); })
      .method("GetListaCertificadosServidor", {}, Returns::String,
              [o](TZuzuDIDMetodos& self, Call& call) {
                observed(*o, "GetListaCertificadosServidor", nullptr,
                         [&](std::string&) { call.setResult(self.GetListaCertificadosServidor()); });
              })
      .method("GetInfoCertificadoPorNome", {in("prNome")}, Returns::String,
              [o](TZuzuDIDMetodos& self, Call& call) {
                observed(*o, "GetInfoCertificadoPorNome", nullptr,
                         [&](std::string&) { call.setResult(self.GetInfoCertificadoPorNome(call.string("prNome"))); });
              })
      .method("GetInfoPrimeiroCertificadoPorNome", {in("prNome")}, Returns::String,
              [o](TZuzuDIDMetodos& self, Call& call) {
                observed(*o, "GetInfoPrimeiroCertificadoPorNome", nullptr, [&](std::string&) {
                  call.setResult(self.GetInfoPrimeiroCertificadoPorNome(call.string("prNome")));
                });
              })
      .method("ValidarSenhaCertificado", {in("prSerialCertificado"), in("prSenhaCertificado"), out("prMensagemErro")},
              Returns::Boolean,
              [attempts, o](TZuzuDIDMetodos& self, Call& call) {
                AuditRecord audit = auditRecordOf("ValidarSenhaCertificado", call);
                observed(*o, "ValidarSenhaCertificado", &audit, [&](std::string& outcome) {
                  const std::string& serial = call.string("prSerialCertificado");
                  std::string message;
                  bool ok = false;
                  auto attempt = attempts->reserve(call.peerAddress(), "certificate " + serial);
                  if (attempt.refusal()) {
                    message = *attempt.refusal();
                    outcome = "ETentativasSenhaExcedidas";
                  } else {
                    ok = self.ValidarSenhaCertificado(serial, call.string("prSenhaCertificado"), message);
                    if (ok) attempt.right();
                    if (!ok && message == certificates::kMensagemSenhaIncorreta) attempt.wrong();
                    if (!ok) outcome = "rejected";
                  }
                  if (o->audit) audit.facts.certificates.push_back(pinCertificate(serial));
                  call.set("prMensagemErro", message);
                  call.setResult(ok);
                });
              })
      .method(
          "AssinarPDF", {in("prNomeTela"), in("prArquivo"), in("prDadosCertificados")}, Returns::String,
          [attempts, o](TZuzuDIDMetodos& self, Call& call) {
            AuditRecord audit = auditRecordOf("AssinarPDF", call);
            const bool watched = o->audit || o->metrics;
            observed(*o, "AssinarPDF", &audit, [&](std::string&) {
              const std::string& lines = call.string("prDadosCertificados");
              const ClientAttempts tries{*attempts, call.peerAddress()};
              call.setResult(std::make_shared<EnvelopeAnswer>(self.AssinarPDF(
                  call.string("prNomeTela"), call.take("prArquivo"), lines, watched ? &audit.facts : nullptr, &tries)));
              if (o->metrics) o->metrics->addDocumentBytes(audit.facts.sizeBefore, audit.facts.sizeAfter);
            });
          });
}

}  // namespace zuzudid::remote
