/*
 * Builds the server's fixed-shape JSON answers by string concatenation, leaving the count and byte
 * encoding to appendData and string quoting to appendQuoted.
 */
#include "datasnap/answers.h"

#include "datasnap/stream_writer.h"

namespace zuzudid::datasnap::answers {

std::string executeResult(std::optional<std::string_view> row) {
  std::string out = "{\"result\":[{\"rows\":[0]}";
  if (row) {
    out.reserve(out.size() + row->size() + 32);
    out += ',';
    appendData(out, static_cast<std::int64_t>(row->size()), *row);
  }
  out += "]}";
  return out;
}

std::string valuePart(std::string_view bytes, bool last) {
  std::string out = "{\"result\":[";
  out.reserve(bytes.size() + 32);
  const auto n = static_cast<std::int64_t>(bytes.size());
  // The count is negated on the last part: 10 bytes give -10, and an empty last part gives 0.
  appendData(out, last ? -n : n, bytes);
  out += "]}";
  return out;
}

std::string partRequest(std::int64_t command, std::int64_t blob, std::size_t ordinal) {
  // The third and fifth elements are always 0; only the command, the blob and the ordinal vary.
  return "{\"more_blob\":[" + std::to_string(command) + "," + std::to_string(blob) + ",0," + std::to_string(ordinal) +
         ",0]}";
}

std::string error(std::string_view className, int code, std::string_view message) {
  std::string out = "{\"error\":{\"name\":";
  appendQuoted(out, className);
  out += ",\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  appendQuoted(out, message);
  out += '}';
  return out;
}

}  // namespace zuzudid::datasnap::answers
