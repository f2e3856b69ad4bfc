#pragma once
// Expiry of the temporary files that failed calls leave in temp/. A failed call keeps its files
// for inspection; they go once older than the retention period, and, oldest first, while the
// kept files together are larger than the size limit, so that documents neither linger nor fill
// the disk. Only names the server's own temporary naming produces on this machine for this
// account are touched ("T<n>_<computer>_<user>.tmp", and the PDF library's unfinished
// ".T<n>_<computer>_<user>.tmp.XXXXXX"); anything else in the folder stays.
//
// Files of calls still at work are never removed: every call holds a CallInFlight while it
// runs, and files written since the oldest running call began are left alone; they do take
// their room within the size limit, so older files make way for them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zuzudid::support {

struct TempLimits {
  std::chrono::seconds maxAge{72 * 3600};
  std::uint64_t maxBytes = 1ull << 30;
};

// What one sweep did. Counters that a metrics page may expose later.
struct TempSweepReport {
  std::size_t removedFiles = 0;
  std::uint64_t removedBytes = 0;
  std::size_t failedFiles = 0;  // could not be removed (they stay; the next sweep tries again)
  std::size_t keptFiles = 0;    // left in the folder, calls at work included
  std::uint64_t keptBytes = 0;
  bool folderReadable = true;  // false when the folder could not be listed (missing included)
};

// The name fits the server's temporary naming for this computer and user name parts, the way
// fNomeArquivoTemporario builds it with extension ".tmp" (or the PDF library's unfinished copy
// of such a file).
bool isServerTempName(std::string_view fileName, std::string_view computer, std::string_view user);

class TempSweeper {
 public:
  using Clock = std::chrono::system_clock;
  using LogFunction = std::function<void(bool warning, const std::string& text)>;

  // folder: the temp folder (with or without a trailing "/"). computer/user: the name parts of
  // fNomeArquivoTemporario (the real ones by default). log: where the counts go (the process
  // log by default).
  TempSweeper(std::filesystem::path folder, TempLimits limits);
  TempSweeper(std::filesystem::path folder, TempLimits limits, std::string computer, std::string user, LogFunction log);
  TempSweeper(const TempSweeper&) = delete;
  TempSweeper& operator=(const TempSweeper&) = delete;

  // Removes what is past either limit and logs how many went (nothing when none). Never throws.
  TempSweepReport sweep(Clock::time_point now = Clock::now()) noexcept;

  // Held by a call for as long as it runs. When the call ends by an exception (the holder is
  // destroyed while one is in flight), the folder is swept.
  class CallInFlight {
   public:
    explicit CallInFlight(TempSweeper& sweeper);
    ~CallInFlight();
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;

   private:
    TempSweeper& sweeper_;
    std::uint64_t id_;
    int exceptionsAtStart_;
  };

  const std::filesystem::path& folder() const { return folder_; }
  const TempLimits& limits() const { return limits_; }

 private:
  std::uint64_t callStarted();
  void callEnded(std::uint64_t id);
  // Files modified at or after this moment may belong to a call at work; max() when none runs.
  Clock::time_point protectedSince() const;

  std::filesystem::path folder_;
  TempLimits limits_;
  std::string computer_, user_;
  LogFunction log_;
  mutable std::mutex callsMutex_;
  std::map<std::uint64_t, Clock::time_point> calls_;
  std::uint64_t nextCall_ = 1;
  std::mutex sweepMutex_;  // one sweep at a time
};

// The process's sweeper: the modules folder's temp/ with the TEMP_RETENTION_HOURS and
// TEMP_KEEP_MAX_BYTES settings, made on first use. Throws SettingsError on bad settings.
TempSweeper& processTempSweeper();

// "1 GiB", "900 MiB", "512 KiB", "17 bytes": sizes in log lines.
std::string sizeText(std::uint64_t bytes);

}  // namespace zuzudid::support
