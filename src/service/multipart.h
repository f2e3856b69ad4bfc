#pragma once
// Reading a multipart/form-data body (RFC 7578) where it lies, in memory or in a file, without
// copying its parts: each part is found as a range of the body, so a document of any size is
// copied once, from the body's file to where it is signed. Where the delimiters lie may be
// given, so that not even finding them reads the document.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuzudid::service {

// Reads count bytes of the body at offset into out (fewer only at its end).
using BodyReader = std::function<void(std::uint64_t offset, std::size_t count, std::string& out)>;

struct MultipartPart {
  std::string name;         // of Content-Disposition: form-data; name="..."
  std::string filename;     // when given
  std::string contentType;  // "" when not given; lower case, parameters left off
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The boundary of a Content-Type header "multipart/form-data; boundary=..."; nullopt for any
// other type.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// The text that ends every part: a line break, "--" and the boundary.
std::string multipartDelimiter(const std::string& boundary);

// The parts of a body of bodyLength bytes. delimiterPlaces, when given, are every offset where
// multipartDelimiter(boundary) starts in the body, in order (noted as the body arrived): the
// parts are then found without reading their contents. Throws std::invalid_argument saying what
// is wrong with a body that is not well formed.
std::vector<MultipartPart> readMultipart(const BodyReader& read, std::uint64_t bodyLength, const std::string& boundary,
                                         const std::vector<std::uint64_t>* delimiterPlaces = nullptr);

}  // namespace zuzudid::service
