#pragma once
// The audit entry of one signing call (AssinarPDF) or PIN check (ValidarSenhaCertificado): who
// asked (client address and port), for which certificates, which document came in and which
// went out (SHA-256 and size), how long it took and how it ended. It never holds a PIN, a
// password, the document, or a field of a certificate line other than its store, its kind and
// the PFX file's name.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace zuzudid::remote {

// One certificate line of the call.
struct AuditCertificate {
  std::string store;         // "machine" or "user" for a store certificate; "" for a PFX file
  std::string kind;          // "A1", "A3" or "PFX"
  std::string serial;        // the certificate's serial (hex), when known
  std::string commonName;    // its subject's CN, when known
  std::string pfxFile;       // the PFX file as the client named it
  std::time_t notAfter = 0;  // its end of validity (UTC), when known
};

// What a signing call learns about its document and certificates as it goes; what a failed
// call did not reach stays empty.
struct SigningFacts {
  std::string sha256Before;  // hex, of the unpacked document
  std::uint64_t sizeBefore = 0;
  std::string sha256After;  // hex, of the signed document sent back
  std::uint64_t sizeAfter = 0;
  std::vector<AuditCertificate> certificates;  // one per line, as far as the call went
};

struct AuditRecord {
  std::chrono::system_clock::time_point time;  // when the call started
  std::string method;
  std::string clientAddress;  // "10.0.0.5", "fd00::5"
  unsigned clientPort = 0;
  std::string door;     // "datasnap", "http"; "" when not told
  std::string keyName;  // the API key the client showed, when its door asks for one
  SigningFacts facts;
  std::chrono::microseconds duration{0};
  // "success"; "rejected" for a PIN that was not accepted; else the failure's cause when it
  // names one, or the error class name.
  std::string outcome;
  std::string cause;       // why it failed ("wrong_password", "internal", ...); "" for a success
  std::string errorClass;  // the class the client was told; "" when none was raised
};

// The record as one line of JSON (no line break), the form of AUDIT_FILE.
std::string auditJson(const AuditRecord& record);
// The record as one readable line, the journal's MESSAGE and the syslog line.
std::string auditMessage(const AuditRecord& record);
// The journal fields of the record (MESSAGE included), names as journald wants them; the fields
// of several certificate lines repeat, in line order.
std::vector<std::pair<std::string, std::string>> auditJournalFields(const AuditRecord& record);

// The fixed MESSAGE_ID of audit entries in the journal (journalctl MESSAGE_ID=...).
inline constexpr const char* kAuditMessageId = "4f3c2a9e0b7d4e61a5c8d2f19b6e7a30";

// "address:port" or "[v6]:port" split into the address and the port (0 when missing).
std::pair<std::string, unsigned> splitPeer(const std::string& peer);

}  // namespace zuzudid::remote
