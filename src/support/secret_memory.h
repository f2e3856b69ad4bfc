#pragma once
// Clearing memory that held secrets: what a client sends may carry PFX passwords and PINs
// (encoded, but reversible), so their bytes are overwritten before the memory is given back.
#include <cstddef>
#include <cstdint>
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
// before it is freed. Grows at least geometrically, so appends stay cheap; a buffer of
// megabytes is backed by huge pages where the system allows it (see adviseHugePages).
void reserveWiped(std::string& s, std::size_t capacity);

// Room for a value that arrives part by part without announcing its length (needed bytes now,
// at most keepLimit in all). Past 64 KiB it is a document: room for the largest accepted value
// (at most 1 GiB) is taken at once, of which only the pages written cost memory, so the value
// never moves or is held twice while it grows. Grows step by step when that room cannot be had.
void reserveForValue(std::string& value, std::size_t needed, std::uint64_t keepLimit);

// Asks for huge pages under the 2 MiB-aligned part of a large block not yet written: a
// document of megabytes then costs a few page faults instead of thousands, which on a
// virtual machine cost more than copying the bytes. Blocks under 4 MiB are left alone.
void adviseHugePages(void* data, std::size_t size);

}  // namespace zuzudid::support
