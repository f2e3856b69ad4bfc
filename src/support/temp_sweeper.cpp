/*
 * Removes leftover temporary files of this computer and user from one folder while sparing files
 * of calls still in progress. CallInFlight records a call's start in calls_ through callStarted
 * and removes it through callEnded. When it is destroyed during a new exception, it runs sweep().
 * sweep lists the matching regular files and keeps any file modified since the oldest running call
 * began. It deletes the rest oldest first while they are past maxAge or the folder's total exceeds
 * maxBytes, then logs a summary. callsMutex_ guards calls_, and sweepMutex_ lets only one sweep
 * run at a time.
 */
#include "support/temp_sweeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "settings/settings.h"
#include "support/errors.h"
#include "support/log.h"
#include "support/modules_folder.h"
#include "support/temp_names.h"

namespace zuzudid::support {
namespace {

namespace fs = std::filesystem;
using Clock = TempSweeper::Clock;

// The file system stamps files from a coarse clock: a file written right after a call began may
// carry a time a little before it.
constexpr auto kClockSlack = std::chrono::seconds(2);

// ASCII ranges only, independent of the locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "letters then digits" of a name, as the temporary naming writes it.
std::string namePart(std::string_view name) { return fSomenteLetras(name) + fSomenteDigitos(name); }

// Builds a Clock time point from the stamp's seconds and nanoseconds; duration_cast truncates to
// Clock's resolution.
Clock::time_point modificationTime(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

struct Candidate {
  std::string name;
  Clock::time_point modified;
  std::uint64_t size = 0;
};

void defaultLog(bool warning, const std::string& text) {
  logMessage(warning ? LogPriority::Warning : LogPriority::Info, text);
}

// Whole hours only: tempRetentionHours 24 gives a maxAge of 86400 seconds.
TempLimits limitsFrom(const Settings& settings) {
  TempLimits limits;
  limits.maxAge = std::chrono::hours(settings.tempRetentionHours);
  limits.maxBytes = settings.tempKeepMaxBytes;
  return limits;
}

// Truncates: 90 minutes prints "1 hour".
std::string hoursText(std::chrono::seconds age) {
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(age).count();
  return std::to_string(hours) + (hours == 1 ? " hour" : " hours");
}

}  // namespace

// Divides by 1024 until below 1024 or at EiB: 1536 gives "1.5 KiB", 1048576 gives "1 MiB", 1023
// gives "1023 bytes".
std::string sizeText(std::uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1024;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buffer[32];
  // Whole values print without a decimal.
  if (value == static_cast<double>(static_cast<std::uint64_t>(value)))
    std::snprintf(buffer, sizeof buffer, "%.0f %s", value, kUnits[unit]);
  else
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[unit]);
  return buffer;
}

// Matches "T", one or more digits, then "_" + computer + "_" + user + ".tmp". With computer "PC1"
// and user "joe", "T42_PC1_joe.tmp" and ".T42_PC1_joe.tmp.a1B2c3" match, but "T_PC1_joe.tmp" does
// not.
bool isServerTempName(std::string_view name, std::string_view computer, std::string_view user) {
  if (!name.empty() && name.front() == '.') {
    // The PDF library writes "." + name + ".XXXXXX" first and renames it when done.
    constexpr std::size_t kSuffix = 7;
    // Needs at least one character between the leading dot and the ".XXXXXX" suffix.
    if (name.size() <= 1 + kSuffix || name[name.size() - kSuffix] != '.') return false;
    if (!std::all_of(name.end() - (kSuffix - 1), name.end(), isAlnum)) return false;
    // Strips the leading dot and the seven-character suffix, then applies the plain-name rule.
    name = name.substr(1, name.size() - 1 - kSuffix);
  }
  if (name.empty() || name.front() != 'T') return false;
  std::size_t digits = 1;
  while (digits < name.size() && isDigit(name[digits])) ++digits;
  if (digits == 1) return false;
  const std::string expectedRest = "_" + std::string(computer) + "_" + std::string(user) + ".tmp";
  return name.substr(digits) == expectedRest;
}

// namePart reduces the host and user names the same way the temporary names write them, so the
// comparison in isServerTempName can match.
TempSweeper::TempSweeper(fs::path folder, TempLimits limits)
    : TempSweeper(std::move(folder), limits, namePart(computerName()), namePart(userName()), defaultLog) {}

// An empty log function falls back to the process log.
TempSweeper::TempSweeper(fs::path folder, TempLimits limits, std::string computer, std::string user, LogFunction log)
    : folder_(std::move(folder)),
      limits_(limits),
      computer_(std::move(computer)),
      user_(std::move(user)),
      log_(log ? std::move(log) : LogFunction(defaultLog)) {}

// Ids only grow, so two calls that start in the same tick still get separate entries.
std::uint64_t TempSweeper::callStarted() {
  std::lock_guard<std::mutex> lock(callsMutex_);
  const std::uint64_t id = nextCall_++;
  calls_.emplace(id, Clock::now());
  return id;
}

void TempSweeper::callEnded(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(callsMutex_);
  calls_.erase(id);
}

// Returns max() when no call is running, so nothing is protected. For calls started at 10:00:05
// and 10:00:09, files stamped from 10:00:03 on are kept.
Clock::time_point TempSweeper::protectedSince() const {
  std::lock_guard<std::mutex> lock(callsMutex_);
  if (calls_.empty()) return Clock::time_point::max();
  Clock::time_point oldest = Clock::time_point::max();
  for (const auto& [id, started] : calls_) oldest = std::min(oldest, started);
  return oldest - kClockSlack;
}

TempSweepReport TempSweeper::sweep(Clock::time_point now) noexcept {
  TempSweepReport report;
  try {
    std::lock_guard<std::mutex> lock(sweepMutex_);
    // The DIR is closed on every return path, including an exception.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder_.c_str()), ::closedir);
    if (!dir) {
      const int err = errno;
      report.folderReadable = false;
      // A missing folder is reported by the calls themselves; anything else deserves a line.
      if (err != ENOENT) log_(true, folder_.string() + ": cannot list temporary files: " + systemErrorText(err));
      return report;
    }
    std::vector<Candidate> listed;
    const int dirFd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (!isServerTempName(name, computer_, user_)) continue;
      struct stat st {};
      // The stat does not follow links, so symlinks and non-regular entries are skipped.
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      listed.push_back({name, modificationTime(st), static_cast<std::uint64_t>(st.st_size)});
    }
    // Asked only now: a call that begins later writes no file the listing holds, and one that
    // began earlier is known here.
    const Clock::time_point guardFrom = protectedSince();

    std::vector<Candidate> candidates;
    std::uint64_t total = 0;
    for (Candidate& c : listed) {
      // Protected files still count toward total, so they use up room under maxBytes.
      total += c.size;
      if (c.modified >= guardFrom) {
        // A call at work: never removed, but it takes its room within the limit.
        ++report.keptFiles;
        report.keptBytes += c.size;
        continue;
      }
      candidates.push_back(std::move(c));
    }

    // Oldest first; the name breaks ties so that the order is the same on every sweep.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
    });
    const Clock::time_point expiredBefore = now - limits_.maxAge;

    std::string firstFailure;
    for (const Candidate& c : candidates) {
      const bool expired = c.modified < expiredBefore;
      // With maxBytes 100, unexpired candidates of 60 then 50 bytes give a total of 110: the
      // 60-byte file goes, the total drops to 50, and the 50-byte file stays.
      if (!expired && total <= limits_.maxBytes) {
        ++report.keptFiles;
        report.keptBytes += c.size;
        continue;
      }
      // ENOENT counts as removed, because the file is gone either way.
      if (::unlinkat(dirFd, c.name.c_str(), 0) == 0 || errno == ENOENT) {
        ++report.removedFiles;
        report.removedBytes += c.size;
        total -= c.size;
      } else {
        // Only the first failure's text goes into the log line; the rest are only counted.
        if (firstFailure.empty()) firstFailure = c.name + ": " + systemErrorText(errno);
        ++report.failedFiles;
        ++report.keptFiles;
        report.keptBytes += c.size;
      }
    }

    if (report.removedFiles > 0) {
      log_(false, folder_.string() + ": removed " + std::to_string(report.removedFiles) +
                      " temporary file(s) of failed calls (" + sizeText(report.removedBytes) + "), older than " +
                      hoursText(limits_.maxAge) + " or beyond the " + sizeText(limits_.maxBytes) + " kept; " +
                      std::to_string(report.keptFiles) + " file(s) (" + sizeText(report.keptBytes) + ") remain");
    }
    if (report.failedFiles > 0) {
      log_(true, folder_.string() + ": " + std::to_string(report.failedFiles) +
                     " expired temporary file(s) could not be removed (" + firstFailure + ")");
    }
  } catch (const std::exception& e) {
    // A sweep never makes anything else fail.
    try {
      // The log call has its own try block, so a failing log cannot escape a noexcept function.
      log_(true, folder_.string() + ": sweeping temporary files failed: " + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return report;
}

// Records how many exceptions are in flight at construction, so the destructor can tell whether
// this call failed.
TempSweeper::CallInFlight::CallInFlight(TempSweeper& sweeper)
    : sweeper_(sweeper), id_(sweeper.callStarted()), exceptionsAtStart_(std::uncaught_exceptions()) {}

TempSweeper::CallInFlight::~CallInFlight() {
  try {
    sweeper_.callEnded(id_);
  } catch (...) {
  }
  // Sweeps only when a new exception is unwinding past this call, that is, when the call failed.
  if (std::uncaught_exceptions() > exceptionsAtStart_) (void)sweeper_.sweep();
}

TempSweeper& processTempSweeper() {
  // A throwing initialiser leaves it unmade, so a later call tries again.
  static TempSweeper sweeper(modulesFolderOrExecutable() + "temp/", limitsFrom(currentSettings()));
  return sweeper;
}

}  // namespace zuzudid::support
