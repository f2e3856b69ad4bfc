// Second process for the shared-routine tests, for what a process reads only once:
//   tls12   prints "tls12=1" or "tls12=0" as fTemPrtocoloTLS_1_2_Configurado answers
#include <iostream>
#include <string>

#include "shared/windows_functions_zeq.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "tls12") {
    std::cout << "tls12=" << (zuzudid::shared::TWindowsFunctionsZEQ::fTemPrtocoloTLS_1_2_Configurado() ? 1 : 0)
              << std::endl;
    return 0;
  }
  std::cerr << "usage: zuzudid_shared_helper tls12\n";
  return 2;
}
