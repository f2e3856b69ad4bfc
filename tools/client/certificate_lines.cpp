// The certificate lines a sign command sends: gathered from the command line and a file, PFX
// passwords filled in encoded form.
#include <fstream>

#include "client_tool.h"

namespace zuzudid::client_tool {

namespace {
constexpr std::size_t kKindField = 6;
constexpr std::size_t kPasswordField = 8;

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t semi = line.find(';', start);
    if (semi == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, semi - start));
    start = semi + 1;
  }
}

// Start of field index in line (line.size() when the line has exactly index fields).
std::size_t fieldStart(std::string_view line, std::size_t index) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < index; ++i) pos = line.find(';', pos) + 1;
  return pos;
}
}  // namespace

std::vector<std::string> collectLines(const std::vector<std::string>& lines, const std::filesystem::path* linesFile) {
  std::vector<std::string> result;
  for (const std::string& line : lines) {
    if (line.find_first_of("\r\n") != std::string::npos)
      throw ToolError("A --line holds a line break; give each signature its own --line.");
    // The server drops a last empty line and fails on one among others: neither is a signature.
    if (line.find_first_not_of(" \t") == std::string::npos) throw ToolError("A --line is empty.");
    result.push_back(line);
  }
  if (linesFile) {
    std::ifstream in(*linesFile, std::ios::binary);
    if (!in) throw ToolError("Cannot read the lines file " + linesFile->string() + ".");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      result.push_back(line);
    }
    if (in.bad()) throw ToolError("Cannot read the lines file " + linesFile->string() + ".");
  }
  return result;
}

bool isPfxLine(std::string_view line) {
  const auto fields = splitFields(line);
  if (fields.size() <= kKindField) return false;
  return fields[kKindField] != "A1" && fields[kKindField] != "A3";
}

std::size_t fillPfxPasswords(std::vector<std::string>& lines, std::string_view encodedPassword) {
  std::size_t filled = 0;
  for (std::string& line : lines) {
    if (!isPfxLine(line)) continue;
    const std::size_t count = splitFields(line).size();
    if (count == kPasswordField) {
      line += ';';
      line += encodedPassword;
    } else if (count > kPasswordField && splitFields(line)[kPasswordField].empty()) {
      line.insert(fieldStart(line, kPasswordField), encodedPassword);
    } else {
      continue;  // the password already given, or a line without its PFX path
    }
    ++filled;
  }
  return filled;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\r\n";
    text += lines[i];
  }
  return text;
}

}  // namespace zuzudid::client_tool
