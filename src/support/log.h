#pragma once
// Process log. The daemon has no desktop: whatever another platform would show to a user in a
// message box, and the few lines the service itself reports, go to syslog (journald) under the
// identifier "ZuzuDIDService", and also to stderr unless stderr is the journal itself.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zuzudid::support {

enum class LogPriority { Error, Warning, Info };

// Writes one entry. The text is kept as given for a capturing sink; for syslog, line breaks
// (CR, LF) are folded into " | " so one message stays one entry.
void logMessage(LogPriority priority, std::string_view text);

// Replaces where entries go (tests capture them); an empty function restores syslog/stderr.
// Returns the previous sink.
using LogSink = std::function<void(LogPriority, std::string_view)>;
LogSink setLogSink(LogSink sink);

// RAII capture for tests and tools: collects every entry while alive.
class ScopedLogCapture {
 public:
  struct Entry {
    LogPriority priority;
    std::string text;
  };
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  std::vector<Entry> entries() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  LogSink previous_;
};

}  // namespace zuzudid::support
