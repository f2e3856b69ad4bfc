/*
 * Writes values in the form StreamReader reads back. appendValue walks the tree and calls
 * appendQuoted for strings and keys; data bytes are copied unescaped, with the count ahead of them
 * telling the reader how many to take.
 */
#include "datasnap/stream_writer.h"

#include "text/text.h"

namespace zuzudid::datasnap {

void appendQuoted(std::string& out, std::string_view utf8) {
  static const char* hex = "0123456789ABCDEF";
  out.push_back('"');
  bool ascii = true;
  // Pure ASCII skips the UTF-16 conversion, because each such byte is already its own code unit.
  for (unsigned char c : utf8)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  auto put = [&out](char16_t u) {
    switch (u) {
      case u'"':
        out += "\\\"";
        return;
      case u'\\':
        out += "\\\\";
        return;
      case u'\b':
        out += "\\b";
        return;
      case u'\f':
        out += "\\f";
        return;
      case u'\n':
        out += "\\n";
        return;
      case u'\r':
        out += "\\r";
        return;
      case u'\t':
        out += "\\t";
        return;
      default:
        break;
    }
    if (u >= 0x20 && u <= 0xFF) {
      out.push_back(static_cast<char>(u));
    } else {
      out += "\\u";
      out.push_back(hex[(u >> 12) & 0xF]);
      out.push_back(hex[(u >> 8) & 0xF]);
      out.push_back(hex[(u >> 4) & 0xF]);
      out.push_back(hex[u & 0xF]);
    }
  };
  if (ascii) {
    for (unsigned char c : utf8) put(c);
  } else {
    for (char16_t u : text::utf8ToUtf16(utf8)) put(u);
  }
  out.push_back('"');
}

void appendData(std::string& out, std::int64_t signedCount, std::string_view bytes, std::size_t padTo) {
  out += "{\"data\":[";
  std::string n = std::to_string(signedCount);
  out += n;
  // Count 5 with padTo 4 writes "5   ,"; readDataCount skips these blanks.
  if (n.size() < padTo) out.append(padTo - n.size(), ' ');
  out.push_back(',');
  out.append(bytes.data(), bytes.size());
  out += "]}";
}

void appendValue(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Boolean:
      out += value.asBoolean() ? "true" : "false";
      return;
    case Value::Kind::Number:
      out += value.numberLiteral();
      return;
    case Value::Kind::String:
      appendQuoted(out, value.asString());
      return;
    case Value::Kind::Data: {
      // Only [N,bytes] is written here; the enclosing member supplies the "data" key and the
      // object around it.
      out += '[';
      out += std::to_string(value.dataCount());
      out += ',';
      out += value.dataBytes();
      out += ']';
      return;
    }
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& v : value.items()) {
        if (!first) out += ',';
        first = false;
        appendValue(out, v);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.members()) {
        if (!first) out += ',';
        first = false;
        appendQuoted(out, k);
        out += ':';
        appendValue(out, v);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace zuzudid::datasnap
