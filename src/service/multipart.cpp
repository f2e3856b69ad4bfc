/*
 * Parses a multipart/form-data body through a BodyReader callback that reads by offset, so the
 * body is never held whole. The result gives each part's name, filename, content type, offset and
 * length rather than its bytes. multipartBoundary takes the boundary from a Content-Type value.
 * readMultipart walks from delimiter to delimiter. When sorted delimiter places noted beforehand
 * are given, it looks them up instead of searching the body.
 */
#include "service/multipart.h"

#include <algorithm>
#include <stdexcept>

#include "text/text.h"

namespace zuzudid::service {
namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kLargestPartHeaders = 8192;

// The first place at or after from where needle starts, or nullopt.
std::optional<std::uint64_t> find(const BodyReader& read, std::uint64_t length, std::uint64_t from,
                                  const std::string& needle) {
  std::string window;
  while (from < length) {
    // Each window reads kChunk bytes plus the needle's length, or less near the end.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk + needle.size(), length - from));
    read(from, count, window);
    const auto at = window.find(needle);
    if (at != std::string::npos) return from + at;
    // This window reached the end of the body without a match.
    if (from + window.size() >= length) return std::nullopt;
    // The next window overlaps the last by needle.size() - 1 bytes, so a needle split across two
    // windows is still found. For example, with a 4-byte needle, the next window starts 3 bytes
    // before the last one ended.
    from += window.size() - std::min(window.size(), needle.size() - 1);
  }
  return std::nullopt;
}

// The value of a parameter (name="value" or name=value) of a header value.
std::string parameter(std::string_view value, std::string_view name) {
  // Matching runs on a lowered copy, but the value is cut from the original so its case is kept;
  // positions in the copy index the original.
  const std::string lower = text::asciiLower(value);
  std::size_t at = 0;
  while ((at = lower.find(name, at)) != std::string::npos) {
    // The name must begin the text or follow ';', a space or a tab. So, looking for "name" in
    // `form-data; name="a"; filename="b"`, the match inside "filename" is skipped.
    const bool starts = at == 0 || lower[at - 1] == ';' || lower[at - 1] == ' ' || lower[at - 1] == '\t';
    const std::size_t eq = at + name.size();
    if (starts && eq < lower.size() && lower[eq] == '=') {
      if (eq + 1 < value.size() && value[eq + 1] == '"') {
        const std::size_t close = value.find('"', eq + 2);
        // An opening quote without a closing one gives an empty value.
        if (close == std::string_view::npos) return {};
        return std::string(value.substr(eq + 2, close - eq - 2));
      }
      // An unquoted value runs to the next ';' or the end, with trailing blanks cut.
      const std::size_t end = value.find(';', eq + 1);
      std::string v(value.substr(eq + 1, end == std::string_view::npos ? std::string_view::npos : end - eq - 1));
      v.erase(v.find_last_not_of(" \t") + 1);
      return v;
    }
    at = eq;
  }
  return {};
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  const std::string lower = text::asciiLower(contentType);
  if (lower.rfind("multipart/form-data", 0) != 0) return std::nullopt;
  std::string boundary = parameter(contentType, "boundary");
  // An empty boundary, or one longer than 70 characters, counts as no boundary.
  if (boundary.empty() || boundary.size() > 70) return std::nullopt;
  return boundary;
}

std::string multipartDelimiter(const std::string& boundary) { return "\r\n--" + boundary; }

std::vector<MultipartPart> readMultipart(const BodyReader& read, std::uint64_t bodyLength, const std::string& boundary,
                                         const std::vector<std::uint64_t>* delimiterPlaces) {
  const std::string delimiter = multipartDelimiter(boundary);
  // The first delimiter at or after from.
  const auto findDelimiter = [&](std::uint64_t from) -> std::optional<std::uint64_t> {
    if (delimiterPlaces == nullptr) return find(read, bodyLength, from, delimiter);
    // The places are sorted, so lower_bound finds the first one at or after from; a place whose
    // delimiter would run past the body counts as none.
    const auto at = std::lower_bound(delimiterPlaces->begin(), delimiterPlaces->end(), from);
    if (at == delimiterPlaces->end() || *at + delimiter.size() > bodyLength) return std::nullopt;
    return *at;
  };
  std::vector<MultipartPart> parts;
  // The first delimiter may open the body without the line break before it.
  std::string head;
  // The body may open with "--" and the boundary and no CRLF before them. For example, boundary
  // "xy" reads 4 bytes and compares them with "--xy".
  read(0, std::min<std::uint64_t>(bodyLength, boundary.size() + 2), head);
  std::uint64_t at = 0;
  if (head == "--" + boundary) {
    at = boundary.size() + 2;
  } else {
    // Otherwise the text before the first CRLF delimiter is skipped.
    const auto first = findDelimiter(0);
    if (!first) throw std::invalid_argument("the body holds no part of the boundary given");
    at = *first + delimiter.size();
  }
  for (;;) {
    std::string after;
    read(at, 2, after);
    // Two dashes after a delimiter close the body; a CRLF starts a part, and anything else is
    // refused.
    if (after == "--") return parts;  // the closing delimiter
    if (after != "\r\n") throw std::invalid_argument("a part's delimiter is not followed by a line break");
    at += 2;
    // The blank line that ends a part's headers is searched for only within kLargestPartHeaders
    // bytes of their start.
    const auto headersEnd = find(read, std::min<std::uint64_t>(bodyLength, at + kLargestPartHeaders), at, "\r\n\r\n");
    if (!headersEnd) throw std::invalid_argument("a part's headers do not end");
    std::string headers;
    read(at, static_cast<std::size_t>(*headersEnd - at), headers);
    MultipartPart part;
    std::size_t lineStart = 0;
    // Splits the headers at each CRLF; the last line has none and ends the loop at the break
    // below.
    while (lineStart <= headers.size()) {
      const std::size_t lineEnd = std::min(headers.find("\r\n", lineStart), headers.size());
      const std::string line = headers.substr(lineStart, lineEnd - lineStart);
      lineStart = lineEnd + 2;
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string name = text::asciiLower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (name == "content-disposition") {
          part.name = parameter(value, "name");
          part.filename = parameter(value, "filename");
        } else if (name == "content-type") {
          // Only the media type is kept, lowered, with its parameters and trailing blanks dropped.
          part.contentType = text::asciiLower(value.substr(0, value.find(';')));
          part.contentType.erase(part.contentType.find_last_not_of(" \t") + 1);
        }
      }
      if (lineEnd == headers.size()) break;
    }
    // The part's data starts after the CRLF CRLF that ends its headers.
    part.offset = *headersEnd + 4;
    const auto next = findDelimiter(part.offset);
    if (!next) throw std::invalid_argument("the body ends inside a part");
    // The data ends where the next delimiter's CRLF begins, so that CRLF is not counted in the
    // part.
    part.length = *next - part.offset;
    parts.push_back(std::move(part));
    at = *next + delimiter.size();
  }
}

}  // namespace zuzudid::service
