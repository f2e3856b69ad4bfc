/*
 * Sends each log message to an installed sink or, when none is set, to syslog, with a copy on
 * stderr unless stderr is the journal. logMessage copies the sink under a mutex and calls the copy
 * outside it, so a sink may log or swap sinks. ScopedLogCapture records entries for its lifetime
 * and then restores the previous sink.
 */
#include "support/log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace zuzudid::support {
namespace {

constexpr const char* kIdentifier = "ZuzuDIDService";

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

LogSink& currentSink() {
  static LogSink sink;
  return sink;
}

int syslogPriority(LogPriority p) {
  switch (p) {
    case LogPriority::Error:
      return LOG_ERR;
    case LogPriority::Warning:
      return LOG_WARNING;
    case LogPriority::Info:
      return LOG_INFO;
  }
  return LOG_INFO;
}

const char* label(LogPriority p) {
  switch (p) {
    case LogPriority::Error:
      return "error";
    case LogPriority::Warning:
      return "warning";
    case LogPriority::Info:
      return "info";
  }
  return "info";
}

std::string foldLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inBreak = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      // A run of CR and LF becomes one " | ", so "a\r\n\nb" is logged as "a | b"; breaks before
      // any text are dropped.
      if (!inBreak && !out.empty()) out += " | ";
      inBreak = true;
      continue;
    }
    inBreak = false;
    out += c;
  }
  return out;
}

// Under systemd stderr already goes to the journal (JOURNAL_STREAM names it): writing there too
// would log every entry twice. Anywhere else (a terminal, a pipe, a file) stderr gets a copy,
// so a run by hand or by a supervising program shows what the journal gets.
bool stderrIsNotTheJournal() {
  static const bool answer = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    // Without JOURNAL_STREAM, stderr gets its copy. The answer is worked out once, on the first
    // message.
    if (stream == nullptr) return true;
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    unsigned long long dev = 0, ino = 0;
    // JOURNAL_STREAM holds the journal stream's "device:inode"; the copy is skipped only when
    // stderr is that very file.
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return true;
    return !(static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino);
  }();
  return answer;
}

void writeSystemLog(LogPriority priority, std::string_view text) {
  static std::once_flag opened;
  std::call_once(opened, [] { openlog(kIdentifier, LOG_PID | LOG_NDELAY, LOG_DAEMON); });
  const std::string line = foldLines(text);
  // The text goes as a "%s" argument, so a '%' in it is never read as a format.
  syslog(syslogPriority(priority), "%s", line.c_str());
  if (stderrIsNotTheJournal()) {
    std::fprintf(stderr, "%s[%s]: %s\n", kIdentifier, label(priority), line.c_str());
  }
}

}  // namespace

void logMessage(LogPriority priority, std::string_view text) {
  LogSink sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = currentSink();
  }
  if (sink) {
    sink(priority, text);
  } else {
    writeSystemLog(priority, text);
  }
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(sinkMutex());
  // The replaced sink is returned so the caller can put it back.
  LogSink previous = std::move(currentSink());
  currentSink() = std::move(sink);
  return previous;
}

struct ScopedLogCapture::State {
  mutable std::mutex m;
  std::vector<Entry> entries;
};

ScopedLogCapture::ScopedLogCapture() : state_(std::make_shared<State>()) {
  auto state = state_;
  // The sink holds its own reference to the entries, so a copy still running in logMessage stays
  // valid after the capture goes.
  previous_ = setLogSink([state](LogPriority p, std::string_view text) {
    std::lock_guard lock(state->m);
    state->entries.push_back({p, std::string(text)});
  });
}

ScopedLogCapture::~ScopedLogCapture() { setLogSink(std::move(previous_)); }

std::vector<ScopedLogCapture::Entry> ScopedLogCapture::entries() const {
  std::lock_guard lock(state_->m);
  return state_->entries;
}

}  // namespace zuzudid::support
