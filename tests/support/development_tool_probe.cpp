// Prints what the development-tool detection says about this process, for the tests to run
// under gdb and valgrind. Built without the sanitizers, which valgrind cannot run.
#include <cstdio>

#include "support/development_tool.h"

int main() {
  std::printf("debugger=%d valgrind=%d\n", zuzudid::support::runningUnderDebugger() ? 1 : 0,
              zuzudid::support::runningOnValgrind() ? 1 : 0);
  return 0;
}
