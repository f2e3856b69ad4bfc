#pragma once
// The server's messages of fixed shape, as a Delphi DBX server writes them (no blanks):
//   execute result   {"result":[{"rows":[0]},{"data":[N,<row>]}]}   ({"rows":[0]} alone when the
//                                                                     method has no out values)
//   value part       {"result":[{"data":[N,<bytes>]}]}                N <= 0 on the last part
//   part request     {"more_blob":[Cmd,Blob,0,Ordinal,0]}             server asks for an in value
//   error            {"error":{"name":"<class>","code":<n>,"message":"<text>"}
// The error object has one closing brace only: the outer object is never closed, and a Delphi
// client stops reading at the inner one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuzudid::datasnap::answers {

// The answer to a method's execute; row: the encoded parameter row, nullopt when the method
// has no out values.
std::string executeResult(std::optional<std::string_view> row);

// One part of an out value fetched by more_blob; last marks the final part (count negated).
std::string valuePart(std::string_view bytes, bool last);

// The request for the next part of an in value that arrived split.
std::string partRequest(std::int64_t command, std::int64_t blob, std::size_t ordinal);

std::string error(std::string_view className, int code, std::string_view message);

}  // namespace zuzudid::datasnap::answers
