/*
 * Builds a PE image in memory from a PeSpec, and writePe saves it. buildPe fills a 0x200-byte
 * header block holding the DOS header, the PE signature, the file header, the optional header and
 * one section header. It then appends the resource section, padded to 0x200 bytes, at file offset
 * 0x200 and RVA 0x1000. The PeSpec fields choose the bitness, machine, DLL flag and resource type,
 * plus the four version numbers, which are written twice into the fixed version info.
 */
#pragma once
// Writes small Windows PE files for the tests: DOS header, NT headers, one ".rsrc" section,
// and optionally a version resource (RT_VERSION -> id 1 -> one language -> VS_VERSIONINFO).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zuzudid::testing {

struct PeSpec {
  bool pe32Plus = true;
  std::uint16_t machine = 0x8664;
  bool dll = false;
  bool withVersion = true;
  std::uint16_t major = 1, minor = 2, release = 3, build = 4;
  std::uint16_t resourceType = 16;  // RT_VERSION
};

// Writes are little-endian, and the buffer grows with zeros when the offset lies past its end, so
// the resource bytes need no size known in advance.
inline void put16(std::vector<unsigned char>& b, std::size_t off, std::uint32_t v) {
  if (b.size() < off + 2) b.resize(off + 2);
  b[off] = static_cast<unsigned char>(v);
  b[off + 1] = static_cast<unsigned char>(v >> 8);
}
inline void put32(std::vector<unsigned char>& b, std::size_t off, std::uint32_t v) {
  put16(b, off, v & 0xFFFF);
  put16(b, off + 2, v >> 16);
}

inline std::vector<unsigned char> buildPe(const PeSpec& spec) {
  std::vector<unsigned char> f(0x200, 0);
  f[0] = 'M';
  f[1] = 'Z';
  // The offset at 0x3C points at the PE signature at 0x40; the two zero bytes after "PE" complete
  // the signature.
  put32(f, 0x3C, 0x40);
  f[0x40] = 'P';
  f[0x41] = 'E';
  const std::size_t coff = 0x44;
  // The optional header is 240 bytes for PE32+ and 224 for PE32. With opt at 0x58, the section
  // header therefore starts at 0x148 or 0x138, well inside the first 0x200 bytes.
  const std::uint16_t optSize = spec.pe32Plus ? 240 : 224;
  put16(f, coff, spec.machine);
  put16(f, coff + 2, 1);
  put16(f, coff + 16, optSize);
  put16(f, coff + 18, 0x0022 | (spec.dll ? 0x2000 : 0));
  const std::size_t opt = coff + 20;
  put16(f, opt, spec.pe32Plus ? 0x20B : 0x10B);
  // The data-directory count, and the directories after it, sit 16 bytes further into the PE32+
  // header than into the PE32 one.
  const std::size_t countOff = opt + (spec.pe32Plus ? 108 : 92);
  const std::size_t dirs = opt + (spec.pe32Plus ? 112 : 96);
  put32(f, countOff, 16);
  const std::size_t section = opt + optSize;

  // Resource section, built at its own offsets (0 = section start, RVA 0x1000).
  std::vector<unsigned char> r;
  if (spec.withVersion) {
    auto dir = [&r](std::size_t at, std::uint32_t id, std::uint32_t data) {
      put16(r, at + 14, 1);  // one entry with an id
      put32(r, at + 16, id);
      put32(r, at + 20, data);
    };
    // Three one-entry directories of 0x18 bytes each chain the type, id 1 and the language. The
    // high bit marks an offset to a further directory. The last entry points at the data entry at
    // 0x48, which gives RVA 0x1058 and size 92.
    dir(0x00, spec.resourceType, 0x80000000u | 0x18);
    dir(0x18, 1, 0x80000000u | 0x30);
    dir(0x30, 0x0416, 0x48);
    put32(r, 0x48, 0x1000 + 0x58);
    put32(r, 0x4C, 92);
    // The 92 bytes are 6 header bytes, 32 for the null-ended UTF-16 key, 2 of padding, and the
    // 52-byte fixed info starting at vi + 40.
    const std::size_t vi = 0x58;
    put16(r, vi, 92);
    put16(r, vi + 2, 52);
    put16(r, vi + 4, 0);
    const std::string key = "VS_VERSION_INFO";
    for (std::size_t i = 0; i <= key.size(); ++i) put16(r, vi + 6 + i * 2, i < key.size() ? key[i] : 0);
    const std::size_t fixed = vi + 40;
    put32(r, fixed, 0xFEEF04BD);
    put32(r, fixed + 4, 0x00010000);
    put32(r, fixed + 8, static_cast<std::uint32_t>(spec.major) << 16 | spec.minor);
    put32(r, fixed + 12, static_cast<std::uint32_t>(spec.release) << 16 | spec.build);
    put32(r, fixed + 16, static_cast<std::uint32_t>(spec.major) << 16 | spec.minor);
    put32(r, fixed + 20, static_cast<std::uint32_t>(spec.release) << 16 | spec.build);
    put32(r, fixed + 48, 0);
  } else {
    r.resize(16, 0);  // an empty resource directory
  }
  // Rounds up to a multiple of 0x200: the version case ends at 0xB4 and the empty directory at 16
  // bytes, and both become 0x200.
  r.resize((r.size() + 0x1FF) & ~std::size_t{0x1FF}, 0);

  // The third data-directory entry points the resource table at the section.
  put32(f, dirs + 2 * 8, 0x1000);
  put32(f, dirs + 2 * 8 + 4, static_cast<std::uint32_t>(r.size()));
  const char name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
  for (int i = 0; i < 8; ++i) f[section + static_cast<std::size_t>(i)] = static_cast<unsigned char>(name[i]);
  put32(f, section + 8, static_cast<std::uint32_t>(r.size()));
  put32(f, section + 12, 0x1000);
  put32(f, section + 16, static_cast<std::uint32_t>(r.size()));
  // Raw data starts at 0x200, where the section bytes are appended right after the header block.
  put32(f, section + 20, 0x200);
  put32(f, section + 36, 0x40000040);  // initialised data, readable
  f.insert(f.end(), r.begin(), r.end());
  return f;
}

inline void writePe(const std::filesystem::path& file, const PeSpec& spec) {
  const auto bytes = buildPe(spec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zuzudid::testing
