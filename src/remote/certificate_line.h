#pragma once
// Reading the client's certificate-data lines: "page;left;top;right;bottom;store;kind;subject or
// PFX path;encoded PFX password", fields separated by ";" with no quoting.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zuzudid::remote {

// The fields of a line, split at every ";" (empty fields kept).
std::vector<std::string> splitFields(std::string_view line);

// The integer conversion the clients' lines were written for: optional leading blanks, an
// optional sign, decimal digits or hexadecimal after "$", "0x" or "x"; the value must fit in
// 32 bits. Anything else throws EConvertError "'<text>' is not a valid integer value".
std::int32_t strToInt(std::string_view text);

// "A1" and "A3" (exactly) name a certificate of a store; anything else a PFX file.
bool isStoreKind(std::string_view field6);

// True when the store field names the current user's store (contains "USER" in any case).
bool isUserStore(std::string_view field5);

// True when a line names a PFX file (its kind field is there and is not a store kind). Reads
// the line in place: no copy of its password is made.
bool isPfxLine(std::string_view line);

// True when some line of a certificate-data text (lines separated by CR LF or LF) is a PFX line.
bool anyPfxLine(std::string_view lines);

// Where a line puts its signature: the page (0 is the first) and the rectangle's edges, in the
// PDF library's unit.
struct SignaturePlacement {
  std::int32_t page = 0;
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// The farthest a rectangle's edge may lie from the page's corner, in points: the implementation
// limit of PDF page coordinates (200 inches, 5080 mm).
inline constexpr double kMaxPagePoints = 14400;

// Reads fields 0 to 4 of line lineNumber (from 1). First every value is converted, in the order
// page, bottom, right, top, left (the first one that is not an integer throws EConvertError);
// then the values are checked, in field order: a page below 0, or an edge farther than
// kMaxPagePoints from the page's corner (pointsPerUnit: points per unit of the values), throws
// ELinhaCertificado naming the line and the field.
SignaturePlacement readPlacement(const std::vector<std::string>& fields, std::size_t lineNumber, double pointsPerUnit);

// The screen name as it goes into a signature field's name: a period would split the field's
// full name into parts, so each one becomes "_".
std::string fieldNameBase(std::string_view screenName);

// Fields a line of each kind must have.
inline constexpr std::size_t kStoreLineFields = 8;
inline constexpr std::size_t kPfxLineFields = 9;

// Throws ELinhaCertificado when the line (number lineNumber, from 1) has too few fields for its
// kind. The message names the line and the counts, never a field's content.
void requireFields(const std::vector<std::string>& fields, std::size_t lineNumber);

// One certificate-data line, split into its fields once. The fields (the ninth of a PFX line
// is an encoded password) are wiped when the line goes.
class CertificateLine {
 public:
  explicit CertificateLine(std::string_view text) : fields_(splitFields(text)) {}
  explicit CertificateLine(std::vector<std::string> fields) : fields_(std::move(fields)) {}
  CertificateLine(CertificateLine&& other) noexcept = default;
  CertificateLine& operator=(CertificateLine&& other) noexcept;
  CertificateLine(const CertificateLine&) = delete;
  CertificateLine& operator=(const CertificateLine&) = delete;
  ~CertificateLine();

  const std::vector<std::string>& fields() const { return fields_; }

 private:
  std::vector<std::string> fields_;
};

// The lines of a certificate-data text (lines separated by CR LF or LF), each split once.
std::vector<CertificateLine> parseCertificateLines(std::string_view text);

}  // namespace zuzudid::remote
