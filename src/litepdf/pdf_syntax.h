#pragma once
// Small pieces of PDF syntax that the library writes itself: strings, names, dates and
// dictionaries whose values are already serialised.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qpdf/QPDFObjectHandle.hh>

namespace zuzudid::litepdf {

// A literal string "(...)" holding these bytes, with the characters that need it escaped.
std::string pdfLiteralString(std::string_view bytes);
// The bytes of a text string: printable ASCII as it is, else UTF-16BE with a byte order mark.
std::string pdfTextBytes(std::u16string_view text);
// A text string: a literal for printable ASCII, else UTF-16BE with a byte order mark, in hex.
std::string pdfTextString(std::u16string_view text);
// A name object "/..." for these bytes (UTF-8 by convention), escaping with #xx.
std::string pdfName(std::string_view bytes);
// Upper-case hexadecimal digits of the bytes.
std::string hexUpper(const unsigned char* bytes, std::size_t len);

// Broken-down wall-clock time of a count of seconds since 1970-01-01 00:00:00 (no time zone).
struct CivilTime {
  std::int64_t year;
  int month, day, hour, minute, second;
};
CivilTime civilFromSeconds(std::int64_t seconds);
std::int64_t secondsFromCivil(const CivilTime& t);
// "D:YYYYMMDDHHmmSS" and the offset of that wall-clock time from UTC: "Z" for none, else
// "-03'00'" or "+05'30'", so that a reader knows the moment, not only the clock's reading.
std::string pdfDate(std::int64_t seconds, int utcOffsetMinutes);
// The offset from UTC, in minutes, of the local time zone at a local wall-clock time given as
// seconds since 1970-01-01 00:00:00 (daylight-saving time as the zone had it then).
int localUtcOffsetMinutes(std::int64_t wallClockSeconds);
// The wall-clock part of a PDF date ("D:2024..." with any suffix ignored); false if malformed.
bool parsePdfDate(std::string_view text, std::int64_t& seconds);

// A dictionary assembled from already serialised values, in insertion order.
class DictWriter {
 public:
  DictWriter() = default;
  using ValueText = std::function<std::string(QPDFObjectHandle)>;
  // Starts from an existing dictionary's entries (values keep their indirect references),
  // each written by valueText (by default as qpdf writes it).
  explicit DictWriter(QPDFObjectHandle dict, const ValueText& valueText = {});
  // Replaces or adds /key (key given without the slash).
  void set(const std::string& key, std::string serialisedValue);
  void remove(const std::string& key);
  std::string str() const;
  // "<<" and the entries, each followed by a blank, without the closing ">>": for a dictionary
  // whose last entries are written after it.
  std::string open() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// "n g R"
std::string pdfRef(int num, int gen);

}  // namespace zuzudid::litepdf
