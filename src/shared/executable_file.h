#pragma once
// What can be read from an executable file's bytes: the version resource of a Windows PE file
// (RT_VERSION -> VS_FIXEDFILEINFO), its machine type, the ELF class and machine of Linux
// executables and their package note. Nothing here runs or loads the file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zuzudid::shared {

struct FileVersion {
  std::uint16_t major = 0, minor = 0, release = 0, build = 0;
};

// The file version of a PE file's version resource; nullopt for any other file, or a PE file
// without one (or a damaged one).
std::optional<FileVersion> readPeFileVersion(const std::filesystem::path& file);

// The version an ELF file states in its package note: the section ".note.package" (note owner
// "FDO", type 0xcafe1a7e, a JSON object with "type", "name", "version", ...), as distributions
// and build systems stamp their binaries. nullopt for other files or without such a note.
std::optional<std::string> readElfPackageVersion(const std::filesystem::path& file);

// The bytes test: "MZ", then the NT header's machine field is x64 (0x8664).
bool isPeX64(const std::filesystem::path& file);
// An ELF file of class 64 for x86-64 (EM_X86_64).
bool isElfX86_64(const std::filesystem::path& file);

enum class ExecutableKind { None, Pe32, Pe32Plus, Elf32, Elf64 };
// The kind of executable image the file is: a PE image that is not a DLL, or an ELF executable
// or position-independent executable.
ExecutableKind executableKind(const std::filesystem::path& file);

}  // namespace zuzudid::shared
