/* An executable that states its version in an ELF package note (section ".note.package", owner
   "FDO", type 0xcafe1a7e, JSON), as distributions that stamp their builds write it. Only read by
   the tests, never run. */
#include <stdint.h>

#define PACKAGE_JSON "{\"type\":\"deb\",\"name\":\"zuzudid-teste\",\"version\":\"1:2.7.1-3\",\"architecture\":\"amd64\"}"

struct package_note {
  uint32_t name_size;
  uint32_t desc_size;
  uint32_t type;
  char name[4];
  char desc[(sizeof(PACKAGE_JSON) + 3) / 4 * 4];
};

__attribute__((section(".note.package"), used, aligned(4))) static const struct package_note note = {
    4, sizeof(PACKAGE_JSON), 0xcafe1a7e, "FDO", PACKAGE_JSON};

int main(void) { return 0; }
