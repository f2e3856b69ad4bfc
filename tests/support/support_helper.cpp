// Second process for the support tests. Commands (one per run):
//   names <folder> <count> <ext>   waits for a line on stdin, then draws count temporary names
//                                  with SEQTMP.INI in folder and prints one per line
//   hold <folder> <name>           takes the manual lock <name> once, prints "held" or "busy",
//                                  then waits for stdin to close and releases it
//   crash-hold <folder> <name>     takes the manual lock, prints "held", ends without releasing
//   wait-hold <folder> <name>      prints "waiting", waits for the manual lock <name>, prints
//                                  "held" (or "failed"), then waits for stdin to close
//   sequence <folder>              takes the process's sequence lock under folder, prints the
//                                  lock file's full name (or "none"), waits for stdin to close
//   crash-sequence <folder>        the same, but ends at once without releasing
//   startup <folder>               runs the start-up step of the sequence lock as an executable
//                                  in folder would, prints the lock file's full name (or
//                                  "none"), then "typed=1" or "typed=0" as a typed lock of folder
//                                  is taken or refused; releases everything
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/acesso_exclusivo.h"
#include "support/manual_lock.h"
#include "support/temp_names.h"

namespace {

void say(const std::string& line) { std::cout << line << std::endl; }

void waitForStdinEnd() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int usage() {
  std::cerr << "usage: zuzudid_support_helper names|hold|crash-hold|wait-hold|sequence|crash-sequence|startup ...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::string folder = argv[2];
  try {
    if (command == "names" && argc == 5) {
      const int count = std::atoi(argv[3]);
      std::string go;
      say("ready");
      std::getline(std::cin, go);
      for (int i = 0; i < count; ++i) say(zuzudid::fNomeArquivoTemporario(argv[4], folder));
      return 0;
    }
    if ((command == "hold" || command == "crash-hold") && argc == 4) {
      zuzudid::util_global::ManualLock lock(folder);
      const bool held = lock.fTravaManual(argv[3]);
      say(held ? "held" : "busy");
      if (command == "crash-hold") _exit(0);
      waitForStdinEnd();
      return 0;
    }
    if (command == "wait-hold" && argc == 4) {
      zuzudid::util_global::ManualLock lock(folder);
      say("waiting");
      say(lock.waitForManualLock(argv[3]) ? "held" : "failed");
      waitForStdinEnd();
      return 0;
    }
    if ((command == "sequence" || command == "crash-sequence") && argc == 3) {
      zuzudid::pIniciaAcessoExclusivo(folder);
      zuzudid::TAcessoExclusivo* own = zuzudid::AcessoExclusivoSistema();
      say(own != nullptr ? own->fFileName() : "none");
      if (command == "crash-sequence") _exit(0);
      waitForStdinEnd();
      zuzudid::finalizeExclusiveAccess();
      return 0;
    }
    if (command == "startup" && argc == 3) {
      zuzudid::startSequenceLockForExecutable(folder + "zuzudid");
      zuzudid::TAcessoExclusivo* own = zuzudid::AcessoExclusivoSistema();
      say(own != nullptr ? own->fFileName() : "none");
      {
        zuzudid::TAcessoExclusivo typed(folder);
        say(typed.fTravaSistema(zuzudid::TTipoAcessoExclusivo::aeDiversos) ? "typed=1" : "typed=0");
      }
      zuzudid::finalizeExclusiveAccess();
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "zuzudid_support_helper: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
