/*
 * Parses the client's certificate-data lines into fields and checks them. This covers an integer
 * conversion with hexadecimal prefixes and 32-bit limits, telling store lines from PFX lines,
 * reading and bounding the signature rectangle, and checking each line's field count. Shape and
 * range errors throw ELinhaCertificado with messages that name the line and the field.
 * CertificateLine owns its fields and wipes them on move assignment and on destruction, as a PFX
 * line carries an encoded password.
 */
#include "remote/certificate_line.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "remote/errors.h"
#include "support/secret_memory.h"
#include "text/text.h"

namespace zuzudid::remote {

// Empty fields are kept: an empty line gives one empty field, and "a;;b;" gives "a", "", "b" and
// "".
std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const auto semi = line.find(';', start);
    if (semi == std::string_view::npos) {
      fields.emplace_back(line.substr(start));
      return fields;
    }
    fields.emplace_back(line.substr(start, semi - start));
    start = semi + 1;
  }
}

std::int32_t strToInt(std::string_view text) {
  const auto fail = [&]() -> EConvertError {
    return EConvertError("'" + std::string(text) + "' is not a valid integer value");
  };
  // Traced: "-0x80000000" reads 2147483648, which equals the negative limit of 2^31 and returns
  // INT32_MIN, while "2147483648" throws because its limit is 2^31-1. Blanks after the sign or at
  // the end, and a bare "$", "x" or "0x", throw.
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  unsigned base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= text.size()) throw fail();
  const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      throw fail();
    value = value * base + digit;
    // The check after each digit keeps value at most 2^31*16+15, so the int64 never overflows.
    if (value > limit) throw fail();
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

bool isStoreKind(std::string_view field6) { return field6 == "A1" || field6 == "A3"; }

bool isUserStore(std::string_view field5) { return text::asciiUpper(field5).find("USER") != std::string::npos; }

// Field 6 is reached by skipping six semicolons; a line with fewer than six is not a PFX line.
// Field 6 ends at the next ";" or at the line's end: "0;1;2;3;4;m;PFX;f;p" is a PFX line,
// "0;1;2;3;4;m;A1;cn" is not.
bool isPfxLine(std::string_view line) {
  std::size_t start = 0;
  for (int field = 0; field < 6; ++field) {
    const auto semi = line.find(';', start);
    if (semi == std::string_view::npos) return false;
    start = semi + 1;
  }
  return !isStoreKind(line.substr(start, line.find(';', start) - start));
}

bool anyPfxLine(std::string_view lines) {
  for (std::string_view line : text::splitLines(lines))
    if (isPfxLine(line)) return true;
  return false;
}

SignaturePlacement readPlacement(const std::vector<std::string>& fields, std::size_t lineNumber, double pointsPerUnit) {
  SignaturePlacement at;
  at.page = strToInt(fields.at(0));
  at.bottom = strToInt(fields.at(4));
  at.right = strToInt(fields.at(3));
  at.top = strToInt(fields.at(2));
  at.left = strToInt(fields.at(1));
  const std::string line = "A linha " + std::to_string(lineNumber) + " dos dados do certificado tem ";
  if (at.page < 0) {
    throw ELinhaCertificado(line + "a página " + std::to_string(at.page) +
                            " no campo 0 (página); a primeira página é 0.");
  }
  const std::pair<std::int32_t, const char*> edges[] = {{at.left, "1 (borda esquerda)"},
                                                        {at.top, "2 (borda superior)"},
                                                        {at.right, "3 (borda direita)"},
                                                        {at.bottom, "4 (borda inferior)"}};
  for (const auto& [value, field] : edges) {
    // fabs bounds negative edges as well. With pointsPerUnit 1, 14400 passes and 14401 throws; the
    // isfinite test catches a factor that overflows.
    const double points = std::fabs(static_cast<double>(value) * pointsPerUnit);
    // The limit itself is allowed, also when a unit's factor rounds a hair past it.
    if (!std::isfinite(points) || points > kMaxPagePoints + 1e-6) {
      char limit[64];
      std::snprintf(limit, sizeof limit, "%g pontos (%g mm)", kMaxPagePoints, kMaxPagePoints * 25.4 / 72.0);
      throw ELinhaCertificado(line + std::to_string(value) + " no campo " + field + ": a borda fica a mais de " +
                              limit + " do canto da página, o limite das coordenadas de uma página PDF.");
    }
  }
  return at;
}

std::string fieldNameBase(std::string_view screenName) {
  std::string out(screenName);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

void requireFields(const std::vector<std::string>& fields, std::size_t lineNumber) {
  // A line whose field 6 is not A1 or A3, including a line too short to have a field 6, is judged
  // as a PFX line. A seven-field line with "A1" in field 6 throws "7 campos; são necessários 8".
  const bool store = fields.size() > 6 && isStoreKind(fields[6]);
  const std::size_t needed = store ? kStoreLineFields : kPfxLineFields;
  if (fields.size() < needed)
    throw ELinhaCertificado("A linha " + std::to_string(lineNumber) + " dos dados do certificado tem " +
                            std::to_string(fields.size()) + " campos; são necessários " + std::to_string(needed) +
                            (store ? " para um certificado do repositório." : " para um arquivo PFX."));
}

CertificateLine& CertificateLine::operator=(CertificateLine&& other) noexcept {
  // The target's own fields are wiped before they are replaced; self-assignment is skipped so a
  // line never wipes the fields it keeps.
  if (this != &other) {
    for (auto& field : fields_) support::wipe(field);
    fields_ = std::move(other.fields_);
  }
  return *this;
}

CertificateLine::~CertificateLine() {
  for (auto& field : fields_) support::wipe(field);
}

// Each line is copied into owned field strings; the text passed in is neither changed nor wiped.
std::vector<CertificateLine> parseCertificateLines(std::string_view text) {
  std::vector<CertificateLine> lines;
  for (const std::string_view line : text::splitLines(text)) lines.emplace_back(line);
  return lines;
}

}  // namespace zuzudid::remote
