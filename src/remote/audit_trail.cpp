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
#include <utility>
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
  appendToFile(auditJson(record) + "\n");
}

std::filesystem::path AuditTrail::file() const {
  const std::lock_guard lock(fileMutex_);
  return file_;
}

void AuditTrail::changeFile(std::filesystem::path file) {
  const std::lock_guard lock(fileMutex_);
  file_ = std::move(file);
  problem_.clear();
}

std::string AuditTrail::problem() const {
  const std::lock_guard lock(fileMutex_);
  return problem_;
}

namespace {

// Opens the trail's file for appending, creating it (mode 0640) when it is not there. A file
// renamed or removed between the two opens (a rotation) is looked for again.
int openForAppend(const std::filesystem::path& file) {
  constexpr int kRounds = 100;
  for (int round = 0;; ++round) {
    const int created = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (created >= 0) {
      // The service's umask may be stricter: the file is for the service and its group to read.
      ::fchmod(created, 0640);
      return created;
    }
    if (errno != EEXIST) return -1;
    const int existing = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (existing >= 0 || errno != ENOENT || round + 1 == kRounds) return existing;
  }
}

}  // namespace

void AuditTrail::appendToFile(const std::string& line) {
  const std::lock_guard lock(fileMutex_);
  if (file_.empty()) return;
  // Opened for each entry: a file rotated away (renamed, or removed) is followed by a new one.
  const support::FileDescriptor file(openForAppend(file_));
  const int fd = file.get();
  if (fd < 0) {
    reportFailure("cannot open " + file_.string() + ": " + support::systemErrorText(errno));
    return;
  }
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    reportFailure("cannot read the size of " + file_.string() + ": " + support::systemErrorText(errno));
    return;
  }
  // One write per entry: with O_APPEND the line lands whole at the end, after any other writer's.
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  const int writeError = errno;
  if (written != static_cast<ssize_t>(line.size())) {
    // Part of a line (a full disk, a file size limit) is taken back: the next entry must not be
    // glued to a fragment. The entry is in the system log all the same.
    std::string undo;
    if (written > 0 && ::ftruncate(fd, before.st_size) != 0)
      undo = "; the part written could not be taken back: " + support::systemErrorText(errno);
    reportFailure("cannot append to " + file_.string() + ": " +
                  (written < 0
                       ? support::systemErrorText(writeError)
                       : "only " + std::to_string(written) + " of " + std::to_string(line.size()) + " bytes written") +
                  undo);
    return;
  }
  if (::fsync(fd) != 0) {
    reportFailure("cannot flush " + file_.string() + ": " + support::systemErrorText(errno));
    return;
  }
  problem_.clear();
}

void AuditTrail::reportFailure(const std::string& what) {
  // Called with fileMutex_ held.
  problem_ = what;
  ++unreported_;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  if (lastFailureReport_ != 0 && now - lastFailureReport_ < 60) return;
  lastFailureReport_ = now;
  const std::uint64_t missing = std::exchange(unreported_, 0);
  support::logMessage(support::LogPriority::Error, "audit file (AUDIT_FILE): " + what + "; " + std::to_string(missing) +
                                                       (missing == 1 ? " entry" : " entries") +
                                                       " only in the system log");
}

}  // namespace zuzudid::remote
