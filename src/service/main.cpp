#include <cstdio>

int main() {
  std::puts("zuzudid: the signing server is not built yet.");
  return 0;
}
