#pragma once
// What every door of the server offers, free of any transport: sign a document, list the
// certificates, describe one, check a PIN. The service holds the whole policy of a call: the
// wrong-password lockout (one PasswordAttempts for every door), the audit entry, the metrics,
// the processor turns, the temporary files and their clean-up, and the failure's cause. A door
// parses its requests, names its client and turns the answers into its own form.
//
//   SigningService service(attempts, observers);
//   ClientIdentity who{"10.0.0.5", 51234, "http", "erp"};
//   service.sign(request, who, [&](const std::string& signedFile) { ...take the file... });
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote/audit_trail.h"
#include "remote/call_metrics.h"
#include "remote/certificate_line.h"
#include "remote/password_attempts.h"
#include "remote/recent_calls.h"

namespace zuzudid::remote {

// What watches the calls: metrics counts every call of every operation (outcome, duration,
// calls running, document bytes); audit receives one entry per signing and per PIN check.
// recent keeps the last audit entries for the status page. Any may be null.
struct CallObservers {
  std::shared_ptr<CallMetrics> metrics;
  std::shared_ptr<AuditTrail> audit;
  std::shared_ptr<RecentCalls> recent;
};

// The operations, and the method names they go by in the metrics, the audit trail and the
// DataSnap door, in publication order.
enum class Operation : std::size_t { List, Describe, DescribeFirst, CheckPin, Sign };
struct OperationName {
  Operation operation;
  const char* method;
};
inline constexpr OperationName kOperations[] = {
    {Operation::List, "GetListaCertificadosServidor"},
    {Operation::Describe, "GetInfoCertificadoPorNome"},
    {Operation::DescribeFirst, "GetInfoPrimeiroCertificadoPorNome"},
    {Operation::CheckPin, "ValidarSenhaCertificado"},
    {Operation::Sign, "AssinarPDF"},
};
const char* methodName(Operation operation);
std::vector<std::string> operationMethodNames();

// Who asks: the address the lockout counts by, the port, the door the call came through
// ("datasnap", "http") and the name of the key it showed, when that door asks for one.
struct ClientIdentity {
  std::string address;
  unsigned port = 0;
  std::string door;
  std::string keyName;
};

// Sees each byte of the document as it is written.
using ByteObserver = std::function<void(const unsigned char* data, std::size_t size)>;

struct SignRequest {
  std::string fieldName;  // the screen name the signature fields are named after
  std::vector<CertificateLine> lines;
  // Writes the client's document to path (a new file in the temporary folder), showing every
  // byte to observe; a failure removes what it wrote.
  std::function<void(const std::string& path, const ByteObserver& observe)> writeDocument;
};

// Takes the signed file before the temporary files go: packs it, or opens it to send.
using SignedFileTaker = std::function<void(const std::string& signedFile)>;

struct PinCheck {
  bool accepted = false;
  std::string message;  // why not, when not
  std::string cause;    // in a word, when not ("wrong_password", "locked_out", ...)
};

// Why a call failed, in a word for the audit trail and the metrics ("wrong_password",
// "damaged_document", ..., "internal" when nothing more is known).
std::string failureCause(const std::exception& e);

class SigningService {
 public:
  SigningService(std::shared_ptr<PasswordAttempts> attempts, CallObservers observers);

  // Signs the document once per line; a failure leaves the call's files for inspection and
  // goes on to the caller as the signing job raised it.
  void sign(const SignRequest& request, const ClientIdentity& client, const SignedFileTaker& take);
  // The list text of the certificates installed here (a line each, each ending with CR LF).
  std::string list(const ClientIdentity& client);
  // The info line of the certificate whose subject contains name ("" when none): the last
  // match of the machine store, or with first the first one.
  std::string describe(const std::string& name, bool first, const ClientIdentity& client);
  // Checks an A3 certificate's PIN (encodedPin in the password codec's form) unless the
  // client's wrong PINs for that certificate have locked it out.
  PinCheck checkPin(const std::string& serial, const std::string& encodedPin, const ClientIdentity& client);

  // Runs a door's own form of an operation (a listing in its shape) under the same watch:
  // counted, timed, and a failure logged with its cause.
  void run(Operation operation, const ClientIdentity& client, const std::function<void()>& body);

  const CallObservers& observers() const { return observers_; }
  PasswordAttempts& attempts() { return *attempts_; }

 private:
  template <class Body>
  void observed(Operation operation, const ClientIdentity& client, AuditRecord* audit, Body&& body);

  std::shared_ptr<PasswordAttempts> attempts_;
  CallObservers observers_;
};

}  // namespace zuzudid::remote
