#include "support/secret_memory.h"

#include <string.h>

#include <algorithm>

namespace zuzudid::support {

void wipeBytes(void* data, std::size_t size) {
  if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

void wipe(std::string& s) {
  // The bytes past size() may hold an older, longer content of the same buffer.
  wipeBytes(s.data(), s.capacity());
  s.clear();
}

WipedStrings::~WipedStrings() {
  for (std::string& s : strings_) wipe(s);
}

void reserveWiped(std::string& s, std::size_t capacity) {
  if (capacity <= s.capacity()) return;
  std::string grown;
  grown.reserve(std::max(capacity, s.capacity() * 2));
  grown.append(s);
  wipe(s);
  s.swap(grown);
}

}  // namespace zuzudid::support
