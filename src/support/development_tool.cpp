/*
 * Answers whether a debugger or valgrind is running this process, from the tracer's process id in
 * /proc/self/status and from valgrind's client request.
 */
#include "support/development_tool.h"

#include <valgrind/valgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zuzudid::support {

bool runningUnderDebugger() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char line[256];
  bool traced = false;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      // The number after the label is the tracer's process id, and 0 means untraced; an unreadable
      // file or a missing line also reads as untraced.
      traced = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(status);
  return traced;
}

bool runningOnValgrind() { return RUNNING_ON_VALGRIND != 0; }

bool runningUnderDevelopmentTool() { return runningUnderDebugger() || runningOnValgrind(); }

}  // namespace zuzudid::support
