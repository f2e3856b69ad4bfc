/*
 * Maps the server's log levels onto the process log: Error and Warning keep their own priorities,
 * and anything else goes out as Info.
 */
#include "datasnap/log.h"

#include "support/log.h"

namespace zuzudid::datasnap {

LogSink processLogSink() {
  return [](LogLevel level, const std::string& line) {
    support::logMessage(level == LogLevel::Error     ? support::LogPriority::Error
                        : level == LogLevel::Warning ? support::LogPriority::Warning
                                                     : support::LogPriority::Info,
                        line);
  };
}

}  // namespace zuzudid::datasnap
