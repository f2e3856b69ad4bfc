#pragma once
// Clearing memory that held secrets: what a client sends may carry PFX passwords and PINs
// (encoded, but reversible), so their bytes are overwritten before the memory is given back.
#include <cstddef>
#include <string>
#include <vector>

namespace zuzudid::support {

// Overwrites bytes with zeros in a way the compiler cannot leave out.
void wipeBytes(void* data, std::size_t size);

// Overwrites the string's whole buffer (capacity, not just size) and empties it.
void wipe(std::string& s);

// Wipes every string of a list when it goes out of scope (lines and fields that carry encoded
// passwords, however the call that holds them ends).
class WipedStrings {
 public:
  explicit WipedStrings(std::vector<std::string>& strings) : strings_(strings) {}
  ~WipedStrings();
  WipedStrings(const WipedStrings&) = delete;
  WipedStrings& operator=(const WipedStrings&) = delete;

 private:
  std::vector<std::string>& strings_;
};

// Grows s to hold at least capacity bytes; the old buffer, when one is replaced, is wiped
// before it is freed. Grows at least geometrically, so appends stay cheap.
void reserveWiped(std::string& s, std::size_t capacity);

}  // namespace zuzudid::support
