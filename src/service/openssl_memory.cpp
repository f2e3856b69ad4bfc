/*
 * Sends OpenSSL's allocations through malloc and free, wiping the whole usable size of each block
 * before it is freed. A block that must grow is copied into a new block, so the old one is never
 * released unwiped. wipeOpenSslMemoryOnFree installs all three functions together.
 */
#include "service/openssl_memory.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "support/secret_memory.h"

namespace zuzudid::service {
namespace {

void* allocate(std::size_t size, const char*, int) { return std::malloc(size); }

void release(void* block, const char*, int) {
  if (block == nullptr) return;
  // The usable size can exceed the size asked for, and the whole block is wiped.
  support::wipeBytes(block, ::malloc_usable_size(block));
  std::free(block);
}

// Never left to realloc: a block it moves would be freed as it is.
void* reallocate(void* block, std::size_t size, const char* file, int line) {
  if (block == nullptr) return std::malloc(size);
  if (size == 0) {
    release(block, file, line);
    return nullptr;
  }
  const std::size_t held = ::malloc_usable_size(block);
  if (size <= held) return block;
  void* moved = std::malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(held, size));
  release(block, file, line);
  return moved;
}

}  // namespace

bool wipeOpenSslMemoryOnFree() { return CRYPTO_set_mem_functions(allocate, reallocate, release) == 1; }

}  // namespace zuzudid::service
