#pragma once
// Where the server's few log lines go. Lines never carry method arguments.
#include <functional>
#include <string>

namespace zuzudid::datasnap {

enum class LogLevel { Error, Warning, Info };

using LogSink = std::function<void(LogLevel, const std::string&)>;

// The process log (syslog under "ZuzuDIDService", see support/log.h).
LogSink processLogSink();

}  // namespace zuzudid::datasnap
