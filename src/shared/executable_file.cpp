/*
 * Reads facts from an executable's bytes without loading it. For the PE version, readWhole loads
 * the file of at most 1 GiB into Bytes, a bounds-checked little-endian reader. peHeaders then
 * finds the COFF and optional headers, rvaToOffset maps RVAs through the section table, and
 * resourceEntry walks the resource tree three levels down to the VS_FIXEDFILEINFO, which holds the
 * four numbers. isPeX64, isElfX86_64 and executableKind read only a prefix of the file.
 * readElfPackageVersion seeks through section headers with FileBytes and hands each note section
 * to packageVersionIn, which parses the JSON.
 */
#include "shared/executable_file.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <vector>

namespace zuzudid::shared {

namespace {

// Resource type id matched, at the root level only, against the id entries of the resource
// directory.
constexpr std::uint16_t kRtVersion = 16;
// VS_FIXEDFILEINFO starts with this signature, and the version words are read only after it
// matches.
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
// 1 GiB. readWhole refuses larger files rather than hold them in memory.
constexpr std::uintmax_t kLargestImage = 1u << 30;  // a version resource is read from memory

// Little-endian reads that refuse to pass the end of the buffer.
class Bytes {
 public:
  explicit Bytes(std::vector<unsigned char> data) : d_(std::move(data)) {}
  std::size_t size() const { return d_.size(); }
  // Written as n <= size - off, after off <= size, so it cannot overflow. With size 10 and off 8,
  // n 2 passes and n 3 fails.
  bool has(std::size_t off, std::size_t n) const { return off <= d_.size() && n <= d_.size() - off; }
  std::optional<std::uint16_t> u16(std::size_t off) const {
    if (!has(off, 2)) return std::nullopt;
    // The bytes 0x4D 0x5A give 0x5A4D, the "MZ" that peHeaders compares.
    return static_cast<std::uint16_t>(d_[off] | d_[off + 1] << 8);
  }
  std::optional<std::uint32_t> u32(std::size_t off) const {
    if (!has(off, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(d_[off]) | static_cast<std::uint32_t>(d_[off + 1]) << 8 |
           static_cast<std::uint32_t>(d_[off + 2]) << 16 | static_cast<std::uint32_t>(d_[off + 3]) << 24;
  }

 private:
  std::vector<unsigned char> d_;
};

// Returns at most n bytes: fewer when the file is shorter, none when it cannot be opened.
std::vector<unsigned char> readPrefix(const std::filesystem::path& file, std::size_t n) {
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> buf(n);
  if (!in) return {};
  in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(n));
  // gcount trims the buffer to what was really read.
  buf.resize(static_cast<std::size_t>(in.gcount()));
  return buf;
}

std::optional<Bytes> readWhole(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(file, ec);
  // A failed file_size sets ec, so the unset size is never used.
  if (ec || size > kLargestImage) return std::nullopt;
  auto data = readPrefix(file, static_cast<std::size_t>(size));
  // Fewer bytes read than file_size reported is treated as no image.
  if (data.size() != size) return std::nullopt;
  return Bytes(std::move(data));
}

struct PeHeaders {
  std::size_t coff = 0;      // offset of the COFF file header (after "PE\0\0")
  std::size_t optional = 0;  // offset of the optional header
  // magic is 0x10B for PE32 and 0x20B for PE32+, and stays 0 when the optional header is shorter
  // than 2 bytes.
  std::uint16_t machine = 0, sections = 0, optionalSize = 0, characteristics = 0, magic = 0;
};

std::optional<PeHeaders> peHeaders(const Bytes& b) {
  if (!b.has(0, 0x40) || b.u16(0) != 0x5A4D) return std::nullopt;  // "MZ"
  // e_lfanew. The dereference is safe because the 0x40-byte DOS header was checked above.
  const std::size_t nt = *b.u32(0x3C);
  // An out-of-range nt gives nullopt, which compares unequal and rejects the file.
  if (b.u32(nt) != 0x00004550) return std::nullopt;  // "PE\0\0"
  PeHeaders h;
  h.coff = nt + 4;
  // The 20-byte COFF header must fit, since the four fields below sit at its offsets 0, 2, 16 and
  // 18.
  if (!b.has(h.coff, 20)) return std::nullopt;
  h.machine = *b.u16(h.coff);
  h.sections = *b.u16(h.coff + 2);
  h.optionalSize = *b.u16(h.coff + 16);
  h.characteristics = *b.u16(h.coff + 18);
  h.optional = h.coff + 20;
  if (h.optionalSize >= 2) h.magic = b.u16(h.optional).value_or(0);
  return h;
}

// File offset of a relative virtual address, through the section table.
std::optional<std::size_t> rvaToOffset(const Bytes& b, const PeHeaders& h, std::uint32_t rva) {
  // The section table follows the optional header in 40-byte entries: VirtualSize at 8,
  // VirtualAddress at 12, SizeOfRawData at 16, PointerToRawData at 20.
  const std::size_t table = h.optional + h.optionalSize;
  for (std::uint16_t i = 0; i < h.sections; ++i) {
    const std::size_t s = table + i * 40u;
    if (!b.has(s, 40)) return std::nullopt;
    const std::uint32_t vsize = *b.u32(s + 8), va = *b.u32(s + 12), rawSize = *b.u32(s + 16), raw = *b.u32(s + 20);
    // The larger of the two sizes is used, so an RVA inside either the virtual or the raw extent
    // matches.
    const std::uint32_t span = vsize > rawSize ? vsize : rawSize;
    // Subtracting before comparing avoids overflow. With va 0x2000, raw 0x400 and rva 0x2010, the
    // offset is 0x410.
    if (rva >= va && rva - va < span) {
      const std::uint64_t off = static_cast<std::uint64_t>(raw) + (rva - va);
      // An offset past the buffer is rejected, so the caller's first read lands inside the image.
      if (off >= b.size()) return std::nullopt;
      return static_cast<std::size_t>(off);
    }
  }
  return std::nullopt;
}

// The entry of a resource directory with the given id, or its first entry when id is absent.
// Returns the entry's OffsetToData field.
std::optional<std::uint32_t> resourceEntry(const Bytes& b, std::size_t dir, std::optional<std::uint16_t> id) {
  // A directory has a 16-byte header with the named-entry count at 12 and the id-entry count at
  // 14, followed by 8-byte entries.
  const auto named = b.u16(dir + 12), ids = b.u16(dir + 14);
  if (!named || !ids) return std::nullopt;
  const std::size_t total = static_cast<std::size_t>(*named) + *ids;
  for (std::size_t i = 0; i < total; ++i) {
    const std::size_t e = dir + 16 + i * 8;
    const auto name = b.u32(e), data = b.u32(e + 4);
    if (!name || !data) return std::nullopt;
    // With no id wanted, the first entry is taken, whether it is named or numbered.
    if (!id) return *data;
    // A set high bit marks a named entry, which can never match an id.
    if (!(*name & 0x80000000u) && (*name & 0xFFFFu) == *id) return *data;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FileVersion> readPeFileVersion(const std::filesystem::path& file) {
  const auto bytes = readWhole(file);
  if (!bytes) return std::nullopt;
  const Bytes& b = *bytes;
  const auto h = peHeaders(b);
  if (!h) return std::nullopt;
  std::size_t dirs = 0, count = 0;
  // The data directories start at 96 in PE32 and at 112 in PE32+, and NumberOfRvaAndSizes sits
  // just before them.
  if (h->magic == 0x10B) {
    dirs = h->optional + 96;
    count = b.u32(h->optional + 92).value_or(0);
  } else if (h->magic == 0x20B) {
    dirs = h->optional + 112;
    count = b.u32(h->optional + 108).value_or(0);
  } else {
    return std::nullopt;
  }
  // The resource directory is data directory index 2, so at least three entries are needed.
  if (count < 3) return std::nullopt;  // no resource directory entry
  const auto rsrcRva = b.u32(dirs + 2 * 8), rsrcSize = b.u32(dirs + 2 * 8 + 4);
  if (!rsrcRva || !rsrcSize || *rsrcRva == 0) return std::nullopt;
  // Offsets inside the resource tree are relative to this root offset, not RVAs.
  const auto root = rvaToOffset(b, *h, *rsrcRva);
  if (!root) return std::nullopt;

  // Type (RT_VERSION) -> name (the first) -> language (the first) -> data entry.
  std::size_t dir = *root;
  std::uint32_t entry = 0;
  // Level 0 picks the type, level 1 the first name and level 2 the first language.
  for (int level = 0; level < 3; ++level) {
    const auto e = resourceEntry(b, dir, level == 0 ? std::optional<std::uint16_t>(kRtVersion) : std::nullopt);
    if (!e) return std::nullopt;
    entry = *e;
    // The high bit means a subdirectory: levels 0 and 1 must point to one, and level 2 must point
    // to a data entry.
    const bool subdirectory = entry & 0x80000000u;
    if (level < 2 && !subdirectory) return std::nullopt;
    if (level == 2 && subdirectory) return std::nullopt;
    // The low 31 bits are the offset from the root. After level 2 this dir is not used again.
    dir = *root + (entry & 0x7FFFFFFFu);
  }
  // At level 2 the high bit is clear, so entry is directly the offset of the data entry.
  const std::size_t dataEntry = *root + entry;
  // The data entry holds an RVA rather than a root-relative offset, so it goes through rvaToOffset
  // again.
  const auto dataRva = b.u32(dataEntry), dataSize = b.u32(dataEntry + 4);
  if (!dataRva || !dataSize) return std::nullopt;
  const auto info = rvaToOffset(b, *h, *dataRva);
  // 40 bytes is the 6-byte header plus the 32-byte key, padded up to a multiple of 4.
  if (!info || !b.has(*info, *dataSize) || *dataSize < 40) return std::nullopt;

  // VS_VERSIONINFO: wLength, wValueLength, wType, L"VS_VERSION_INFO", padding to 32 bits, then
  // the VS_FIXEDFILEINFO value.
  const auto valueLength = b.u16(*info + 2);
  // 52 is the size of VS_FIXEDFILEINFO.
  if (!valueLength || *valueLength < 52) return std::nullopt;
  static constexpr char kKey[] = "VS_VERSION_INFO";
  // sizeof kKey is 16, so the terminating null is compared as the 16th UTF-16 unit.
  for (std::size_t i = 0; i < sizeof kKey; ++i)
    if (b.u16(*info + 6 + i * 2) != static_cast<std::uint16_t>(kKey[i])) return std::nullopt;
  const std::size_t afterKey = *info + 6 + sizeof kKey * 2;
  // Rounds the offset relative to info up to a multiple of 4: 38 becomes 40.
  const std::size_t fixed = *info + ((afterKey - *info + 3) & ~static_cast<std::size_t>(3));
  if (fixed + 52 > *info + *dataSize || b.u32(fixed) != kFixedFileInfoSignature) return std::nullopt;
  // dwFileVersionMS and dwFileVersionLS. Values 0x00020005 and 0x0001000A give 2.5.1.10.
  const std::uint32_t ms = *b.u32(fixed + 8), ls = *b.u32(fixed + 12);
  return FileVersion{static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms & 0xFFFF),
                     static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls & 0xFFFF)};
}

bool isPeX64(const std::filesystem::path& file) {
  // Only the headers are needed: the DOS header and wherever e_lfanew points.
  auto head = readPrefix(file, 0x40);
  if (head.size() < 0x40 || head[0] != 'M' || head[1] != 'Z') return false;
  const std::uint32_t nt = static_cast<std::uint32_t>(head[0x3C]) | static_cast<std::uint32_t>(head[0x3D]) << 8 |
                           static_cast<std::uint32_t>(head[0x3E]) << 16 | static_cast<std::uint32_t>(head[0x3F]) << 24;
  std::ifstream in(file, std::ios::binary);
  unsigned char buf[6] = {};
  // When nt lies past the end, the read below comes up short and the test returns false.
  in.seekg(nt);
  in.read(reinterpret_cast<char*>(buf), sizeof buf);
  if (in.gcount() != sizeof buf) return false;
  // The machine field is the first word of the COFF header, right after the 4-byte signature.
  return std::memcmp(buf, "PE\0\0", 4) == 0 && (buf[4] | buf[5] << 8) == 0x8664;
}

bool isElfX86_64(const std::filesystem::path& file) {
  const auto head = readPrefix(file, 20);
  if (head.size() < 20 || std::memcmp(head.data(),
                                      "\x7F"
                                      "ELF",
                                      4) != 0)
    return false;
  // EI_DATA: 1 is little-endian, and any other value is read as big-endian.
  const bool little = head[5] == 1;
  // e_machine sits at offset 18.
  const unsigned machine = little ? (head[18] | head[19] << 8) : (head[18] << 8 | head[19]);
  // EI_CLASS at byte 4.
  return head[4] == 2 && machine == 62;  // ELFCLASS64, EM_X86_64
}

ExecutableKind executableKind(const std::filesystem::path& file) {
  const auto head = readPrefix(file, 20);
  if (head.size() >= 20 && std::memcmp(head.data(),
                                       "\x7F"
                                       "ELF",
                                       4) == 0) {
    const bool little = head[5] == 1;
    // e_type sits at offset 16.
    const unsigned type = little ? (head[16] | head[17] << 8) : (head[16] << 8 | head[17]);
    if (type != 2 && type != 3) return ExecutableKind::None;  // ET_EXEC, ET_DYN
    return head[4] == 2 ? ExecutableKind::Elf64 : head[4] == 1 ? ExecutableKind::Elf32 : ExecutableKind::None;
  }
  if (head.size() < 2 || head[0] != 'M' || head[1] != 'Z') return ExecutableKind::None;
  // If the NT header lies beyond this 64 KiB prefix, peHeaders fails and the file counts as None.
  const auto bytes = readPrefix(file, 64 * 1024);
  const Bytes b(bytes);
  const auto h = peHeaders(b);
  if (!h || (h->characteristics & 0x2000)) return ExecutableKind::None;  // IMAGE_FILE_DLL
  if (!(h->characteristics & 0x0002)) return ExecutableKind::None;       // IMAGE_FILE_EXECUTABLE_IMAGE
  if (h->magic == 0x10B) return ExecutableKind::Pe32;
  if (h->magic == 0x20B) return ExecutableKind::Pe32Plus;
  return ExecutableKind::None;
}

namespace {

// Little-endian fields at any offset of a file, read as asked.
class FileBytes {
 public:
  explicit FileBytes(const std::filesystem::path& file) : in_(file, std::ios::binary) {}
  bool ok() const { return static_cast<bool>(in_); }
  std::optional<std::uint64_t> uint(std::uint64_t off, int size) {
    unsigned char b[8] = {};
    if (!read(off, b, static_cast<std::size_t>(size))) return std::nullopt;
    std::uint64_t v = 0;
    // Builds the value from the highest byte down, giving little-endian order for sizes up to 8.
    for (int i = size - 1; i >= 0; --i) v = v << 8 | b[i];
    return v;
  }
  bool read(std::uint64_t off, void* into, std::size_t n) {
    // Clears the state first, so an earlier failed read does not make every later seek fail.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(off));
    in_.read(static_cast<char*>(into), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in_.gcount()) == n;
  }

 private:
  std::ifstream in_;
};

constexpr std::uint32_t kShtNote = 7;
constexpr std::uint32_t kFdoPackageNote = 0xcafe1a7e;
// Note sections above 1 MiB are skipped, not read.
constexpr std::uint64_t kLargestNoteSection = 1u << 20;

// The "version" of the first FDO package note in one note section's bytes.
std::optional<std::string> packageVersionIn(const std::vector<unsigned char>& notes, std::uint64_t align) {
  // Unchecked. The loop's off + 12 <= size guarantees the three header words fit.
  auto at = [&notes](std::size_t off) {
    return static_cast<std::uint32_t>(notes[off]) | static_cast<std::uint32_t>(notes[off + 1]) << 8 |
           static_cast<std::uint32_t>(notes[off + 2]) << 16 | static_cast<std::uint32_t>(notes[off + 3]) << 24;
  };
  // Rounds up to the alignment: with align 4, a size of 4 stays 4 and a size of 5 becomes 8.
  auto padded = [align](std::uint64_t n) { return (n + align - 1) / align * align; };
  std::size_t off = 0;
  while (off + 12 <= notes.size()) {
    const std::uint64_t nameSize = at(off), descSize = at(off + 4), type = at(off + 8);
    const std::uint64_t name = off + 12, desc = name + padded(nameSize);
    // The descriptor must lie inside the section before any of it is read.
    if (desc > notes.size() || descSize > notes.size() - desc) return std::nullopt;
    // nameSize 4 is "FDO" with its null terminator.
    if (type == kFdoPackageNote && nameSize == 4 && std::memcmp(&notes[name], "FDO", 4) == 0) {
      std::string json(reinterpret_cast<const char*>(&notes[desc]), descSize);
      // Strips the trailing NULs of padding. A descriptor of only NULs becomes empty.
      json.erase(json.find_last_not_of('\0') + 1);
      // Parses without throwing. Invalid JSON yields a value that is not an object, so the result
      // is nullopt.
      const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
      if (doc.is_object() && doc.contains("version") && doc["version"].is_string()) {
        return doc["version"].get<std::string>();
      }
      // The first FDO package note decides, and later notes are not examined.
      return std::nullopt;
    }
    off = desc + padded(descSize);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> readElfPackageVersion(const std::filesystem::path& file) {
  FileBytes f(file);
  unsigned char ident[16] = {};
  if (!f.ok() || !f.read(0, ident, sizeof ident) ||
      std::memcmp(ident,
                  "\x7F"
                  "ELF",
                  4) != 0)
    return std::nullopt;
  // FileBytes::uint reads little-endian only.
  if (ident[5] != 1) return std::nullopt;  // little-endian only
  const bool wide = ident[4] == 2;
  if (!wide && ident[4] != 1) return std::nullopt;
  const int word = wide ? 8 : 4;
  // e_shoff, e_shentsize and e_shnum sit at class-dependent offsets.
  const auto shoff = f.uint(wide ? 0x28 : 0x20, word);
  const auto shentsize = f.uint(wide ? 0x3A : 0x2E, 2);
  const auto shnum = f.uint(wide ? 0x3C : 0x30, 2);
  if (!shoff || !shentsize || !shnum || *shoff == 0) return std::nullopt;
  for (std::uint64_t i = 0; i < *shnum; ++i) {
    const std::uint64_t header = *shoff + i * *shentsize;
    // sh_type, then sh_offset, sh_size and sh_addralign, at class-dependent offsets.
    const auto type = f.uint(header + 4, 4);
    const auto offset = f.uint(header + (wide ? 0x18 : 0x10), word);
    const auto size = f.uint(header + (wide ? 0x20 : 0x14), word);
    const auto align = f.uint(header + (wide ? 0x30 : 0x20), word);
    // An unreadable section header ends the whole search.
    if (!type || !offset || !size || !align) return std::nullopt;
    if (*type != kShtNote || *size > kLargestNoteSection) continue;
    std::vector<unsigned char> notes(static_cast<std::size_t>(*size));
    if (!f.read(*offset, notes.data(), notes.size())) continue;
    // An alignment other than 8 is treated as 4.
    if (auto version = packageVersionIn(notes, *align == 8 ? 8 : 4)) return version;
  }
  return std::nullopt;
}

}  // namespace zuzudid::shared
