// Second process for the support tests. Commands (one per run):
//   names <folder> <count> <ext>   waits for a line on stdin, then draws count temporary names
//                                  with SEQTMP.INI in folder and prints one per line
//   hold <folder> <name>           takes the manual lock <name> once, prints "held" or "busy",
//                                  then waits for stdin to close and releases it
//   crash-hold <folder> <name>     takes the manual lock, prints "held", ends without releasing
//   sequence <folder>              takes the process's sequence lock under folder, prints the
//                                  lock file's full name (or "none"), waits for stdin to close
//   crash-sequence <folder>        the same, but ends at once without releasing
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/acesso_exclusivo.h"
#include "support/manual_lock.h"
#include "support/temp_names.h"

namespace {

void say(const std::string& line) {
  std::cout << line << std::endl;
}

void waitForStdinEnd() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int usage() {
  std::cerr << "usage: zuzudid_support_helper names|hold|crash-hold|sequence|crash-sequence ...\n";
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
      zuzudid::util_global::TAcessoExclusivo lock(folder);
      const bool held = lock.fTravaManual(argv[3]);
      say(held ? "held" : "busy");
      if (command == "crash-hold") _exit(0);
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
  } catch (const std::exception& e) {
    std::cerr << "zuzudid_support_helper: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
