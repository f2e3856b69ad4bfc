#pragma once
// A profile (INI) file: "[section]" headers and "key=value" lines, as the product family's
// programs read and write them. Section and key names compare without regard to ASCII letter
// case; the first section and the first key of a name win, as on the platform the files come
// from. Writing changes only the line of the key written (or adds it), so every other section,
// key, comment and blank line of the file stays as it was. Bytes pass through unchanged.
//
// save() never leaves a half-written file: the new text goes to a temporary file beside the
// target, is flushed to disk, and then renamed over the target.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/atomic_file.h"
#include "support/errors.h"

namespace zuzudid::support {

// Raised when the file cannot be written; the message names the file and the system error.
class EIniFileException : public NamedError {
 public:
  using NamedError::NamedError;
  const char* className() const noexcept override { return "EIniFileException"; }
};

class IniFile {
 public:
  // Reads path. A missing file is an empty profile; an unreadable one also reads as empty, but
  // then save() refuses (a rewrite would drop the contents we could not see).
  static IniFile load(const std::filesystem::path& path);
  // A profile from text, bound to no file (save() needs saveAs()).
  static IniFile fromText(std::string_view text);

  const std::filesystem::path& path() const { return path_; }

  // The value of a key, with spaces around it removed and one pair of matching surrounding
  // quotes dropped; nullopt when the section or key is absent.
  std::optional<std::string> value(std::string_view section, std::string_view key) const;
  std::string readString(std::string_view section, std::string_view key, std::string_view def) const;
  // A decimal integer (optional sign; "$hex" and "0xhex" too) that fits in 32 bits; any other
  // value, or none, gives def.
  std::int32_t readInteger(std::string_view section, std::string_view key, std::int32_t def) const;

  // Sets a key, adding the section and key when missing. Throws std::invalid_argument for a
  // section name with "]" or a line break, a key name with "=" or a line break or that is
  // blank, and a value with a line break: any of these would change the file's structure.
  void writeString(std::string_view section, std::string_view key, std::string_view value);
  void writeInteger(std::string_view section, std::string_view key, std::int32_t value);

  std::vector<std::string> sectionNames() const;

  // The file's text as save() writes it: the original line-break style (LF unless the file used
  // CR LF), a byte-order mark when the file had one, a line break after the last line.
  std::string text() const;

  // To path(); throws EIniFileException. options say how the file is shared and flushed.
  void save(const AtomicWriteOptions& options = {}) const;
  void saveAs(const std::filesystem::path& path, const AtomicWriteOptions& options = {}) const;

 private:
  struct Line {
    std::string raw;
  };
  std::optional<std::size_t> findSection(std::string_view section) const;
  // End (one past the last line) of the section whose header is at index header.
  std::size_t sectionEnd(std::size_t header) const;
  std::optional<std::size_t> findKey(std::size_t header, std::string_view key) const;

  std::filesystem::path path_;
  std::vector<Line> lines_;
  std::string eol_ = "\n";
  bool bom_ = false;
  int readError_ = 0;  // errno when the file existed but could not be read
};

}  // namespace zuzudid::support
