#pragma once
// Where audit entries go: the journal (identifier "ZuzuDIDService", the record's fields as
// journal fields) when journald runs, else one syslog line; and, when a file is named
// (AUDIT_FILE), the same entry as one JSON line appended to that file: created with mode 0640,
// written with one write() per entry, and flushed to disk before the call is answered. An
// entry is in the file whole or not at all: a write cut short (a full disk) is taken back. A
// trail that cannot be written is reported in the process log (at most once a minute, with the
// number of entries that only reached the system log); the call goes on.
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "remote/audit_record.h"

namespace zuzudid::remote {

class AuditTrail {
 public:
  enum class System { Auto, Journal, Syslog, None };

  // file: the JSON-lines file (empty: none). system: Auto writes to the journal when its socket
  // is there, else to syslog; None writes the file only (tests).
  explicit AuditTrail(std::filesystem::path file = {}, System system = System::Auto);

  void write(const AuditRecord& record);

  std::filesystem::path file() const;
  // Entries from now on go to file (empty: none), as AUDIT_FILE says after a reload.
  void changeFile(std::filesystem::path file);
  // Why the last entry did not reach the file; empty when it did, or no entry was written yet.
  std::string problem() const;

 private:
  void appendToFile(const std::string& line);
  void reportFailure(const std::string& what);

  std::filesystem::path file_;  // under fileMutex_
  System system_;
  mutable std::mutex fileMutex_;        // entries of concurrent calls stay whole lines, in one order
  std::string problem_;                 // under fileMutex_
  std::int64_t lastFailureReport_ = 0;  // under fileMutex_, as what follows
  std::uint64_t unreported_ = 0;        // entries the file missed since the last report
};

}  // namespace zuzudid::remote
