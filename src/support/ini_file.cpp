/*
 * Keeps a profile as the list of its raw lines and answers every read by scanning them afresh,
 * with nothing cached. A header is any line whose trimmed form starts with '[' and holds a ']'. A
 * key line is any other line with an '=' and a non-blank name, unless it starts with ';'. load()
 * and fromText() split the text into lines, noting the line-break style and byte-order mark.
 * Writes edit, insert or append single lines. text() joins the lines back, and save() and saveAs()
 * hand that text to writeFileAtomically.
 */
#include "support/ini_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "support/atomic_file.h"
#include "support/errors.h"
#include "support/file_descriptor.h"
#include "text/text.h"

namespace zuzudid::support {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Blanks and tabs around names and values; other white space is kept.
std::string_view trim(std::string_view s) { return text::trimView(s, " \t"); }

// Any CR or LF in a name or value would split it into more lines when the file is read back.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The name lies between the '[' and the first ']' and is trimmed; text after the ']' is ignored,
// so "[a] ; note" is section a.
std::optional<std::string_view> sectionOf(std::string_view raw) {
  std::string_view t = trim(raw);
  if (t.empty() || t.front() != '[') return std::nullopt;
  const auto close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return trim(t.substr(1, close - 1));
}

struct KeyLine {
  std::string_view key;
  std::string_view value;
};

std::optional<KeyLine> keyOf(std::string_view raw) {
  std::string_view t = trim(raw);
  // Comment lines (';' first) and headers are never key lines, even when they hold an '=' such as
  // "[a=b]".
  if (t.empty() || t.front() == ';' || sectionOf(raw)) return std::nullopt;
  const auto eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // The name ends at the first '=', so a value may itself contain '=': "k = a=b" gives key k and
  // value "a=b".
  std::string_view key = trim(t.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return KeyLine{key, trim(t.substr(eq + 1))};
}

std::optional<std::int32_t> parseInteger(std::string_view s) {
  s = trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The sign is read before the base prefix: "-$10" reads as -16, while "$-10" fails because
  // from_chars on an unsigned type takes no sign.
  int base = 10;
  if (!s.empty() && s.front() == '$') {
    base = 16;
    s.remove_prefix(1);
  } else if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Trailing characters, or a magnitude beyond 64 bits, make the whole value invalid, so
  // readInteger falls back to its default.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (base == 16) {
    // Hexadecimal spells the 32-bit pattern: $FFFFFFFF is -1.
    if (magnitude > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude));
    // Negation wraps in 32 bits: for "-$10" it is 0 - 16 = 0xFFFFFFF0, which is -16 as int32.
    return negative ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v)) : v;
  }
  // Decimal keeps the int32 range exactly: "-2147483648" is accepted, "2147483648" is not.
  const std::uint64_t limit = negative ? 2147483648ull : 2147483647ull;
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                  : static_cast<std::int32_t>(magnitude);
}

[[noreturn]] void throwWriteError(const std::filesystem::path& path, int errnum) {
  // The message reads "Unable to write to <path>: <code> - <text>".
  throw EIniFileException("Unable to write to " + path.string() + ": " + describeSystemError(errnum));
}

}  // namespace

IniFile IniFile::load(const std::filesystem::path& path) {
  std::string text;
  int readError = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is not an error: the profile starts empty, and saving it creates the file.
    if (errno != ENOENT) readError = errno;
  } else {
    // Closes the descriptor on every way out of this block, the failed read included.
    FileDescriptor closer(fd);
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        readError = errno;
        // A read that fails midway drops what was read, so the profile is empty rather than
        // partial, and readError_ stops a save over this file.
        text.clear();
        break;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The text is parsed even after a failed read, so the result is always a usable, possibly empty,
  // profile bound to path.
  IniFile ini = fromText(text);
  ini.path_ = path;
  ini.readError_ = readError;
  return ini;
}

IniFile IniFile::fromText(std::string_view text) {
  IniFile ini;
  if (text.substr(0, kBom.size()) == kBom) {
    ini.bom_ = true;
    text.remove_prefix(kBom.size());
  }
  // The style comes from the first line alone. Every line is stored without its CR and written
  // back with eol_, so a file mixing LF and CR LF comes back uniform.
  const auto firstBreak = text.find('\n');
  if (firstBreak != std::string_view::npos && firstBreak > 0 && text[firstBreak - 1] == '\r') {
    ini.eol_ = "\r\n";
  }
  std::size_t start = 0;
  // A final line break adds no empty line: "a\nb\n" and "a\nb" both give lines a and b, and text()
  // writes both as "a\nb\n". Empty text gives no lines.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ini.lines_.push_back(Line{std::string(line)});
    start = end + 1;
  }
  return ini;
}

std::optional<std::size_t> IniFile::findSection(std::string_view section) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const auto name = sectionOf(lines_[i].raw);
    // The comparison ignores ASCII case and the caller's blanks and tabs. The first header of a
    // name wins, so keys under a repeated section are never seen.
    if (name && text::asciiEqualsIgnoreCase(*name, trim(section))) return i;
  }
  return std::nullopt;
}

std::size_t IniFile::sectionEnd(std::size_t header) const {
  // The section runs to the next header or the end of the file, so blank and comment lines before
  // the next header belong to it.
  std::size_t i = header + 1;
  while (i < lines_.size() && !sectionOf(lines_[i].raw)) ++i;
  return i;
}

std::optional<std::size_t> IniFile::findKey(std::size_t header, std::string_view key) const {
  const std::size_t end = sectionEnd(header);
  for (std::size_t i = header + 1; i < end; ++i) {
    const auto kv = keyOf(lines_[i].raw);
    // Only this section's lines are searched; the first matching key wins.
    if (kv && text::asciiEqualsIgnoreCase(kv->key, trim(key))) return i;
  }
  return std::nullopt;
}

std::optional<std::string> IniFile::value(std::string_view section, std::string_view key) const {
  const auto header = findSection(section);
  if (!header) return std::nullopt;
  const auto line = findKey(*header, key);
  if (!line) return std::nullopt;
  std::string_view v = keyOf(lines_[*line].raw)->value;
  // One pair of identical outer quotes is dropped, so "a b" in quotes gives a b; a lone quote or
  // mismatched quotes stay as written.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

std::string IniFile::readString(std::string_view section, std::string_view key, std::string_view def) const {
  auto v = value(section, key);
  return v ? *v : std::string(def);
}

std::int32_t IniFile::readInteger(std::string_view section, std::string_view key, std::int32_t def) const {
  const auto v = value(section, key);
  if (!v) return def;
  // A value that is present but unparsable gives def, the same as an absent one.
  return parseInteger(*v).value_or(def);
}

void IniFile::writeString(std::string_view section, std::string_view key, std::string_view value) {
  section = trim(section);
  key = trim(key);
  // Names are trimmed before the checks, so " k " is written as k. A ']' would end the header
  // early.
  if (section.find(']') != std::string_view::npos || hasLineBreak(section)) {
    throw std::invalid_argument("INI section name not allowed: " + std::string(section));
  }
  // A key starting with ';' or '[' would read back as a comment or a header.
  if (key.empty() || key.find('=') != std::string_view::npos || hasLineBreak(key) || key.front() == ';' ||
      key.front() == '[') {
    throw std::invalid_argument("INI key name not allowed: " + std::string(key));
  }
  if (hasLineBreak(value)) {
    throw std::invalid_argument("INI value with a line break for key " + std::string(key));
  }
  const auto header = findSection(section);
  // A missing section goes at the very end, header and key together, with no blank line before it.
  if (!header) {
    lines_.push_back(Line{"[" + std::string(section) + "]"});
    lines_.push_back(Line{std::string(key) + "=" + std::string(value)});
    return;
  }
  if (const auto line = findKey(*header, key)) {
    // The line is rewritten whole, keeping the key's spelling as the file has it; blanks around
    // '=' are not kept.
    const std::string existingKey(keyOf(lines_[*line].raw)->key);
    lines_[*line].raw = existingKey + "=" + std::string(value);
    return;
  }
  // A new key goes after the section's last non-blank line, before the blank lines that set
  // the next section apart.
  std::size_t at = sectionEnd(*header);
  while (at > *header + 1 && trim(lines_[at - 1].raw).empty()) --at;
  // With lines [a], x=1, a blank line and [b], the section end is 3. The blank line steps it back
  // to 2, so the key lands right after x=1. An empty section gets it right after its header.
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), Line{std::string(key) + "=" + std::string(value)});
}

void IniFile::writeInteger(std::string_view section, std::string_view key, std::int32_t value) {
  writeString(section, key, std::to_string(value));
}

std::vector<std::string> IniFile::sectionNames() const {
  std::vector<std::string> names;
  for (const auto& line : lines_) {
    if (const auto name = sectionOf(line.raw)) {
      bool seen = false;
      // A repeated header is listed once, under the spelling of its first appearance.
      for (const auto& n : names) seen = seen || text::asciiEqualsIgnoreCase(n, *name);
      if (!seen) names.emplace_back(*name);
    }
  }
  return names;
}

std::string IniFile::text() const {
  std::string out;
  if (bom_) out += kBom;
  for (const auto& line : lines_) {
    out += line.raw;
    out += eol_;
  }
  return out;
}

void IniFile::save(const AtomicWriteOptions& options) const {
  // A profile from fromText() has no path and must be saved with saveAs().
  if (path_.empty()) throw EIniFileException("Unable to write to an INI file that has no path");
  saveAs(path_, options);
}

void IniFile::saveAs(const std::filesystem::path& path, const AtomicWriteOptions& options) const {
  // Only a save to the file that could not be read is refused (a lexical path comparison); saving
  // the profile elsewhere is allowed.
  if (readError_ != 0 && path == path_) throwWriteError(path, readError_);
  try {
    writeFileAtomically(path, text(), options);
  } catch (const std::system_error& e) {
    // Platform failures from the atomic write surface as EIniFileException carrying the errno
    // value.
    throwWriteError(path, e.code().value());
  }
}

}  // namespace zuzudid::support
