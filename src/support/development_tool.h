#pragma once
// Whether this process runs under a development tool: a debugger or valgrind. Such a process
// takes no sequence lock at start-up (support/acesso_exclusivo.h). The answer comes from the
// process itself, never from names in its path.
//
// Self-contained (C library only), so that a probe built without the sanitizers can run it
// under valgrind.

namespace zuzudid::support {

// A tracer is attached (TracerPid in /proc/self/status is not 0): gdb, or any other debugger
// or tracer such as strace.
bool runningUnderDebugger();

// The process runs on valgrind's synthetic CPU (valgrind's own client request).
bool runningOnValgrind();

bool runningUnderDevelopmentTool();

}  // namespace zuzudid::support
