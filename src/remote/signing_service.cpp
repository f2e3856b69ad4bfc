#include "remote/signing_service.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "certificates/core/certificate_errors.h"
#include "certificates/lookup/lookup.h"
#include "certificates/store/certstore.h"
#include "certificates/store/system_errors.h"
#include "datasnap/errors.h"
#include "envelope/errors.h"
#include "pdf/litepdf_binding.h"
#include "remote/errors.h"
#include "remote/signing_job.h"
#include "remote/zuzudid_metodos.h"
#include "settings/settings.h"
#include "support/file_descriptor.h"
#include "support/log.h"
#include "support/mapped_file.h"
#include "support/openssl_ptr.h"
#include "support/processor_share.h"
#include "support/temp_names.h"
#include "support/temp_sweeper.h"

namespace zuzudid::remote {
namespace {

// SHA-256 of bytes given in pieces, for the audit trail. A copy goes on from the same state.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  Sha256(const Sha256& other) : context_(EVP_MD_CTX_new()), bytes_(other.bytes_) {
    if (!context_ || EVP_MD_CTX_copy_ex(context_.get(), other.context_.get()) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size) {
    EVP_DigestUpdate(context_.get(), data, size);
    bytes_ += size;
  }
  std::uint64_t bytes() const { return bytes_; }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
      text += digits[digest[i] >> 4];
      text += digits[digest[i] & 15];
    }
    return text;
  }

 private:
  support::OpenSslPtr<EVP_MD_CTX> context_;
  std::uint64_t bytes_ = 0;
};

support::MappedFile mapFile(const std::string& path) {
  const support::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return file ? support::MappedFile::of(file.get()) : support::MappedFile();
}

// The SHA-256 and size of the signed file, given original: the digest of the document the
// signing began with, not yet finished. The signing job appends its revisions to that document,
// so the digest usually goes on over the appended bytes alone; a document the library had to
// rewrite (a damaged one) does not start with the original bytes and is hashed whole. Nothing
// when a file cannot be read (the digest only serves the audit trail, the call itself has
// already read the file).
void hashSignedFile(const std::string& signedFile, const std::string& originalFile, const Sha256& original,
                    std::string& sha256, std::uint64_t& size) {
  const support::MappedFile signedBytes = mapFile(signedFile);
  if (!signedBytes) return;
  const support::MappedFile originalBytes = mapFile(originalFile);
  const std::size_t kept = originalBytes.size();
  const bool appended = originalBytes && kept == original.bytes() && signedBytes.size() >= kept &&
                        std::memcmp(signedBytes.data(), originalBytes.data(), kept) == 0;
  std::optional<Sha256> digest;
  if (appended) {
    digest.emplace(original);
    digest->update(signedBytes.data() + kept, signedBytes.size() - kept);
  } else {
    digest.emplace();
    digest->update(signedBytes.data(), signedBytes.size());
  }
  size = digest->bytes();
  sha256 = digest->hex();
}

// The outcome a failed call gives the audit entry's "outcome" and the calls_total series: the
// failure's own cause when it names one, else the class the client sees.
std::string outcomeOf(const std::exception& e) {
  if (const auto* named = dynamic_cast<const support::NamedError*>(&e); named != nullptr && named->cause() != nullptr)
    return named->cause();
  return datasnap::wireClassName(e);
}

// The cause of a PIN the token did not take, from the message the check gives.
std::string pinRejectionCause(const std::string& message) {
  if (message.empty()) return "certificate_not_found";
  if (message == certificates::kMensagemSenhaIncorreta) return "wrong_password";
  if (message == certificates::kMensagemSenhaBloqueada) return "pin_blocked";
  return "token_failed";
}

AuditRecord recordOf(Operation operation, const ClientIdentity& client) {
  AuditRecord record;
  record.time = std::chrono::system_clock::now();
  record.method = methodName(operation);
  record.clientAddress = client.address;
  record.clientPort = client.port;
  record.door = client.door;
  record.keyName = client.keyName;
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

// What a failed call tells the log: one line, the client, the cause and the message the client
// got (messages carry no secrets).
void logFailure(const char* method, const ClientIdentity& client, const std::string& cause,
                const std::string& errorClass, const std::string& message) {
  std::string line = std::string(method) + " from " + client.address;
  if (!client.door.empty()) line += " via " + client.door;
  if (!client.keyName.empty()) line += " key " + client.keyName;
  line += " failed: " + cause;
  if (!errorClass.empty()) line += " (" + errorClass + ")";
  if (!message.empty()) line += ": " + message;
  support::logMessage(support::LogPriority::Warning, line);
}

}  // namespace

const char* methodName(Operation operation) {
  for (const OperationName& o : kOperations)
    if (o.operation == operation) return o.method;
  return "";
}

std::vector<std::string> operationMethodNames() {
  std::vector<std::string> names;
  for (const OperationName& o : kOperations) names.emplace_back(o.method);
  return names;
}

std::string failureCause(const std::exception& e) {
  if (const auto* named = dynamic_cast<const support::NamedError*>(&e); named != nullptr && named->cause() != nullptr)
    return named->cause();
  if (dynamic_cast<const ETentativasSenhaExcedidas*>(&e) != nullptr) return "locked_out";
  if (dynamic_cast<const EArquivoPfxRecusado*>(&e) != nullptr) return "pfx_unusable";
  if (dynamic_cast<const ELinhaCertificado*>(&e) != nullptr || dynamic_cast<const EConvertError*>(&e) != nullptr)
    return "bad_certificate_line";
  if (dynamic_cast<const certificates::ExceptionCertificadoNaoEncontrado*>(&e) != nullptr)
    return "certificate_not_found";
  if (dynamic_cast<const certificates::ExceptionPFXNaoEncontrado*>(&e) != nullptr) return "pfx_unusable";
  if (dynamic_cast<const certificates::ExceptionSenhaIncorreta*>(&e) != nullptr) return "wrong_password";
  if (dynamic_cast<const certificates::ExceptionA3NaoPlugado*>(&e) != nullptr) return "token_absent";
  if (dynamic_cast<const EZipException*>(&e) != nullptr) return "damaged_envelope";
  if (const auto* pdfError = dynamic_cast<const pdf::TLitePDFException*>(&e)) {
    namespace winerr = certstore::winerr;
    switch (pdfError->getCode()) {
      case winerr::kInvalidPassword:
        return "wrong_password";
      case winerr::kCryptNotFound:
        return "certificate_not_found";
      case winerr::kCertExpired:
        return "expired_certificate";
      case winerr::kScardNoSmartcard:
      case winerr::kNoToken:
        return "token_absent";
      default:
        break;
    }
    // The timestamp authority's failures reach the binding as the library's text.
    if (std::string_view(e.what()).find("Timestamp authority") != std::string_view::npos ||
        std::string_view(e.what()).find("TSA_URL") != std::string_view::npos)
      return "tsa_failed";
    return "signing_failed";
  }
  return "internal";
}

SigningService::SigningService(std::shared_ptr<PasswordAttempts> attempts, CallObservers observers)
    : attempts_(attempts ? std::move(attempts) : std::make_shared<PasswordAttempts>()),
      observers_(std::move(observers)) {}

// Runs one call under the observers: counts it as running, times it, names its outcome
// ("success", what body sets, or the cause of the error it throws), logs a failure and hands
// the figures to the metrics and, when audit is given, the entry to the audit trail. An
// observer never changes what the call answers.
template <class Body>
void SigningService::observed(Operation operation, const ClientIdentity& client, AuditRecord* audit, Body&& body) {
  // A reload in the middle of a call does not change it: the whole call sees one set of settings,
  // whichever door it came through.
  const SettingsPin settings;
  const char* method = methodName(operation);
  const auto start = std::chrono::steady_clock::now();
  const CallMetrics::Running running(observers_.metrics.get());
  std::string outcome = "success";
  std::string cause;  // empty for a success
  std::string errorClass;
  const auto finish = [&] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    try {
      if (observers_.metrics) {
        const std::size_t index = observers_.metrics->methodIndex(method);
        observers_.metrics->record(index, outcome, elapsed);
        observers_.metrics->recordByDoor(client.door, index, cause.empty() ? "success" : cause);
      }
      if (audit != nullptr && (observers_.audit || observers_.recent)) {
        audit->duration = std::chrono::duration_cast<std::chrono::microseconds>(elapsed);
        audit->outcome = outcome;
        audit->cause = cause;
        audit->errorClass = errorClass;
        if (observers_.recent) observers_.recent->add(*audit);
        if (observers_.audit) observers_.audit->write(*audit);
      }
    } catch (const std::exception& e) {
      support::logMessage(support::LogPriority::Error, std::string("audit of ") + method + ": " + e.what());
    }
  };
  try {
    body(outcome, cause);
  } catch (const std::exception& e) {
    outcome = outcomeOf(e);
    cause = failureCause(e);
    errorClass = datasnap::wireClassName(e);
    logFailure(method, client, cause, errorClass, e.what());
    finish();
    throw;
  } catch (...) {
    outcome = "Exception";
    cause = "internal";
    errorClass = "Exception";
    logFailure(method, client, cause, errorClass, "");
    finish();
    throw;
  }
  finish();
}

void SigningService::sign(const SignRequest& request, const ClientIdentity& client, const SignedFileTaker& take) {
  AuditRecord audit = recordOf(Operation::Sign, client);
  const bool watched = observers_.audit || observers_.metrics || observers_.recent;
  observed(Operation::Sign, client, &audit, [&](std::string&, std::string&) {
    // A failed call leaves its files for inspection; ending by an exception sweeps temp/ so
    // that such files expire and stay within the size limit.
    const support::TempSweeper::CallInFlight inFlight(support::processTempSweeper());
    const SigningContext context = processSigningContext();
    const std::string t0 = context.tempFolder + fNomeArquivoTemporario(".tmp");
    std::optional<Sha256> original;  // the digest of the document as it came, kept open for the signed file's
    {
      std::optional<Sha256> digest;
      if (watched) digest.emplace();
      const support::ProcessorShare::Turn turn(support::processorBoundWork());
      request.writeDocument(t0, [&](const unsigned char* data, std::size_t size) {
        if (digest) digest->update(data, size);
      });
      if (digest) {
        original.emplace(*digest);
        audit.facts.sizeBefore = digest->bytes();
        audit.facts.sha256Before = digest->hex();
      }
    }
    std::vector<std::string> temporaryFiles{t0};
    const ClientAttempts tries{*attempts_, client.address};
    const std::string signedFile =
        AssinarPDFComCertificados(request.fieldName, t0, request.lines, temporaryFiles, context,
                                  watched ? &audit.facts.certificates : nullptr, &tries);
    {
      // Unpacking and packing are most of a call's processor time; the signing job is not
      // taken in turn, as a token may keep it waiting on the device.
      const support::ProcessorShare::Turn turn(support::processorBoundWork());
      if (original) hashSignedFile(signedFile, t0, *original, audit.facts.sha256After, audit.facts.sizeAfter);
      take(signedFile);
    }
    // Only a call that succeeded cleans up; a file that cannot be deleted stays.
    for (const auto& file : temporaryFiles) std::remove(file.c_str());
    if (observers_.metrics) observers_.metrics->addDocumentBytes(audit.facts.sizeBefore, audit.facts.sizeAfter);
  });
}

void SigningService::run(Operation operation, const ClientIdentity& client, const std::function<void()>& body) {
  observed(operation, client, nullptr, [&](std::string&, std::string&) { body(); });
}

std::string SigningService::list(const ClientIdentity& client) {
  std::string result;
  observed(Operation::List, client, nullptr,
           [&](std::string&, std::string&) { result = TZuzuDIDMetodos().GetListaCertificadosServidor(); });
  return result;
}

std::string SigningService::describe(const std::string& name, bool first, const ClientIdentity& client) {
  std::string result;
  observed(first ? Operation::DescribeFirst : Operation::Describe, client, nullptr, [&](std::string&, std::string&) {
    TZuzuDIDMetodos methods;
    result = first ? methods.GetInfoPrimeiroCertificadoPorNome(name) : methods.GetInfoCertificadoPorNome(name);
  });
  return result;
}

PinCheck SigningService::checkPin(const std::string& serial, const std::string& encodedPin,
                                  const ClientIdentity& client) {
  PinCheck check;
  AuditRecord audit = recordOf(Operation::CheckPin, client);
  observed(Operation::CheckPin, client, &audit, [&](std::string& outcome, std::string& cause) {
    auto attempt = attempts_->reserve(client.address, "certificate " + serial);
    if (attempt.refusal()) {
      check.message = *attempt.refusal();
      outcome = "ETentativasSenhaExcedidas";
      cause = "locked_out";
    } else {
      check.accepted = TZuzuDIDMetodos().ValidarSenhaCertificado(serial, encodedPin, check.message);
      if (check.accepted) attempt.right();
      if (!check.accepted && check.message == certificates::kMensagemSenhaIncorreta) attempt.wrong();
      if (!check.accepted) {
        outcome = "rejected";
        cause = pinRejectionCause(check.message);
      }
    }
    check.cause = cause;
    if (!check.accepted) logFailure(methodName(Operation::CheckPin), client, cause, "", check.message);
    if (observers_.audit || observers_.recent) audit.facts.certificates.push_back(pinCertificate(serial));
  });
  return check;
}

}  // namespace zuzudid::remote
