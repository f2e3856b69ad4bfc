/*
 * Publishes the TZuzuDIDMetodos methods on a DataSnap method table. Each handler reads its
 * parameters from the call, names the client from the connection's peer, and hands the work to one
 * shared SigningService before setting the result. The shorter overloads chain down to the one
 * that takes a service, adding a new PasswordAttempts with default limits or empty observers where
 * none is given. For signing, the envelope text is taken out of the call and written to disk only
 * when the service asks for it. The signed file is packed into Base64 text that EnvelopeAnswer
 * streams back piece by piece.
 */
#include "remote/publish.h"

#include <memory>

#include "remote/zuzudid_metodos.h"

namespace zuzudid::remote {
namespace {

// The answer envelope as the session sends it: made piece by piece from its packed file.
class EnvelopeAnswer final : public datasnap::StreamedText {
 public:
  // Shared ownership keeps the packed file's text alive for as long as the session is still
  // reading pieces of the answer.
  explicit EnvelopeAnswer(std::shared_ptr<const envelope::Base64FileText> text) : text_(std::move(text)) {}
  std::uint64_t size() const override { return text_->size(); }
  void read(std::uint64_t offset, std::size_t count, std::string& out) const override {
    text_->read(offset, count, out);
  }

 private:
  std::shared_ptr<const envelope::Base64FileText> text_;
};

constexpr const char* kDoor = "datasnap";

// The client of a call, as the connection tells it.
ClientIdentity clientOf(const datasnap::Call& call) {
  auto [address, port] = splitPeer(call.peer());
  ClientIdentity client;
  // The connection's own peerAddress is preferred; the address split from peer() is used only when
  // it is empty, while the port always comes from peer().
  client.address = call.peerAddress().empty() ? address : call.peerAddress();
  client.port = port;
  client.door = kDoor;
  return client;
}

}  // namespace

std::vector<std::string> zuzuDIDMethodNames() { return operationMethodNames(); }

void publishZuzuDIDMetodos(datasnap::MethodTable& table) {
  // Every call of this overload makes its own counter, so tables published this way never share
  // password or PIN limits.
  publishZuzuDIDMetodos(table, std::make_shared<PasswordAttempts>());
}

void publishZuzuDIDMetodos(datasnap::MethodTable& table, std::shared_ptr<PasswordAttempts> attempts) {
  publishZuzuDIDMetodos(table, std::move(attempts), CallObservers{});
}

void publishZuzuDIDMetodos(datasnap::MethodTable& table, std::shared_ptr<PasswordAttempts> attempts,
                           CallObservers observers) {
  publishZuzuDIDMetodos(table, std::make_shared<SigningService>(std::move(attempts), std::move(observers)));
}

void publishZuzuDIDMetodos(datasnap::MethodTable& table, const std::shared_ptr<SigningService>& service) {
  using datasnap::in;
  using datasnap::out;
  using datasnap::Returns;
  using Call = datasnap::Call;
  const auto name = [](Operation operation) { return methodName(operation); };
  table.publish<TZuzuDIDMetodos>("TZuzuDIDMetodos", [] { return std::make_unique<TZuzuDIDMetodos>(); })
      .method(name(Operation::List), {}, Returns::String,
              [service](TZuzuDIDMetodos&, Call& call) { call.setResult(service->list(clientOf(call))); })
      .method(name(Operation::Describe), {in("prNome")}, Returns::String,
              [service](TZuzuDIDMetodos&, Call& call) {
                call.setResult(service->describe(call.string("prNome"), false, clientOf(call)));
              })
      .method(name(Operation::DescribeFirst), {in("prNome")}, Returns::String,
              [service](TZuzuDIDMetodos&, Call& call) {
                call.setResult(service->describe(call.string("prNome"), true, clientOf(call)));
              })
      .method(name(Operation::CheckPin), {in("prSerialCertificado"), in("prSenhaCertificado"), out("prMensagemErro")},
              Returns::Boolean,
              [service](TZuzuDIDMetodos&, Call& call) {
                const PinCheck check = service->checkPin(call.string("prSerialCertificado"),
                                                         call.string("prSenhaCertificado"), clientOf(call));
                // The out parameter carries the refusal or error text next to the boolean verdict.
                call.set("prMensagemErro", check.message);
                call.setResult(check.accepted);
              })
      .method(name(Operation::Sign), {in("prNomeTela"), in("prArquivo"), in("prDadosCertificados")}, Returns::String,
              [service](TZuzuDIDMetodos&, Call& call) {
                SignRequest request;
                request.fieldName = call.string("prNomeTela");
                request.lines = parseCertificateLines(call.string("prDadosCertificados"));
                // The envelope is decoded in its own buffer, freed once the document is on disk.
                auto envelopeText = std::make_shared<std::string>(call.take("prArquivo"));
                request.writeDocument = [envelopeText](const std::string& path, const ByteObserver& observe) {
                  writeEnvelopeToFile(path, std::move(*envelopeText), observe);
                };
                std::shared_ptr<const envelope::Base64FileText> answer;
                service->sign(request, clientOf(call), [&](const std::string& signedFile) {
                  // The signed file is packed in the temporary folder of the process signing
                  // context.
                  answer = packAnswer(signedFile, processSigningContext().tempFolder);
                });
                call.setResult(std::make_shared<EnvelopeAnswer>(std::move(answer)));
              });
}

}  // namespace zuzudid::remote
