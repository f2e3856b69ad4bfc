#include "remote/audit_trail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "support/errors.h"
#include "support/file_descriptor.h"
#include "support/log.h"

namespace zuzudid::remote {
namespace {

constexpr const char* kIdentifier = "ZuzuDIDService";

bool journalRunning() {
  struct stat st {};
  return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

// One journal entry with the record's fields; false when the journal did not take it.
bool sendToJournal(const AuditRecord& record) {
  std::vector<std::string> fields;
  fields.push_back(std::string("SYSLOG_IDENTIFIER=") + kIdentifier);
  fields.push_back(std::string("PRIORITY=") + std::to_string(record.outcome == "success" ? LOG_INFO : LOG_NOTICE));
  for (auto& [name, value] : auditJournalFields(record)) fields.push_back(name + "=" + value);
  std::vector<iovec> vectors;
  vectors.reserve(fields.size());
  for (std::string& f : fields) vectors.push_back({f.data(), f.size()});
  return sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size())) >= 0;
}

// The process log's syslog line (with its copy on stderr when stderr is not the journal).
void sendToSyslog(const AuditRecord& record) {
  support::logMessage(support::LogPriority::Info, "audit: " + auditMessage(record));
}

}  // namespace

AuditTrail::AuditTrail(std::filesystem::path file, System system) : file_(std::move(file)), system_(system) {
  if (system_ == System::Auto) system_ = journalRunning() ? System::Journal : System::Syslog;
}

void AuditTrail::write(const AuditRecord& record) {
  if (system_ == System::Journal && !sendToJournal(record))
    sendToSyslog(record);
  else if (system_ == System::Syslog)
    sendToSyslog(record);
  if (!file_.empty()) appendToFile(auditJson(record) + "\n");
}

void AuditTrail::appendToFile(const std::string& line) {
  const std::lock_guard lock(fileMutex_);
  // Opened for each entry: a file rotated away (renamed, or removed) is followed by a new one.
  support::FileDescriptor file(
      ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (file) {
    // The service's umask may be stricter: the file is for the service and its group to read.
    ::fchmod(file.get(), 0640);
  } else if (errno == EEXIST) {
    file.reset(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  }
  const int fd = file.get();
  if (fd < 0) {
    reportFailure("cannot open " + file_.string() + ": " + support::systemErrorText(errno));
    return;
  }
  // One write per entry: with O_APPEND the line lands whole at the end, after any other writer's.
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  const int writeError = errno;
  if (written != static_cast<ssize_t>(line.size()))
    reportFailure("cannot append to " + file_.string() + ": " +
                  (written < 0 ? support::systemErrorText(writeError) : std::string("short write")));
  else if (::fsync(fd) != 0)
    reportFailure("cannot flush " + file_.string() + ": " + support::systemErrorText(errno));
}

void AuditTrail::reportFailure(const std::string& what) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = lastFailureReport_.load();
  if (last != 0 && now - last < 60) return;
  if (!lastFailureReport_.compare_exchange_strong(last, now)) return;
  support::logMessage(support::LogPriority::Error, "audit file (AUDIT_FILE): " + what);
}

}  // namespace zuzudid::remote
