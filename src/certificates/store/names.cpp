// Distinguished names rendered as Windows' CertNameToStr renders them.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

#include "certificates/store/internal.h"
#include "text/hex.h"
#include "text/text.h"

namespace zuzudid::certstore::detail {

namespace {

// Windows' X.500 key names for attribute types; any other type is written "OID." + dotted form.
struct KeyName {
  const char* oid;
  const char* name;
};
// Dotted attribute-type identifiers paired with the key names Windows writes for them; every
// identifier appears once, so keyName's linear search finds at most one match.
constexpr KeyName kKeyNames[] = {
    {"2.5.4.3", "CN"},
    {"2.5.4.4", "SN"},
    {"2.5.4.5", "SERIALNUMBER"},
    {"2.5.4.6", "C"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "S"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.12", "T"},
    {"2.5.4.13", "Description"},
    {"2.5.4.17", "PostalCode"},
    {"2.5.4.18", "POBox"},
    {"2.5.4.20", "Phone"},
    {"2.5.4.24", "X21Address"},
    {"2.5.4.42", "G"},
    {"2.5.4.43", "I"},
    {"2.5.4.46", "dnQualifier"},
    {"1.2.840.113549.1.9.1", "E"},
    {"1.2.840.113549.1.9.2", "UnstructuredName"},
    {"1.2.840.113549.1.9.8", "UnstructuredAddress"},
    {"0.9.2342.19200300.100.1.25", "DC"},
};

std::string keyName(const ASN1_OBJECT* object) {
  char oid[128];
  OBJ_obj2txt(oid, sizeof oid, object, 1);
  for (const KeyName& k : kKeyNames)
    if (std::string_view(oid) == k.oid) return k.name;
  return std::string("OID.") + oid;
}

// Reads big-endian pairs of bytes as UTF-16 units; a trailing odd byte is dropped, and surrogate
// pairs are passed on for utf16ToUtf8 to join.
std::string utf16beToUtf8(const unsigned char* data, int length) {
  std::u16string units;
  for (int i = 0; i + 1 < length; i += 2) units += char16_t((data[i] << 8) | data[i + 1]);
  return text::utf16ToUtf8(units);
}

// Reads big-endian groups of four bytes; fewer than four left at the end are dropped.
std::string ucs4beToUtf8(const unsigned char* data, int length) {
  std::u16string units;
  for (int i = 0; i + 3 < length; i += 4) {
    char32_t c = (char32_t(data[i]) << 24) | (char32_t(data[i + 1]) << 16) | (char32_t(data[i + 2]) << 8) |
                 char32_t(data[i + 3]);
    // Values beyond U+10FFFF, and surrogate code points on their own, become U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      units += u'\uFFFD';
    } else if (c >= 0x10000) {
      // Splits into a surrogate pair, e.g. U+1F600: 0xF600 left, high 0xD800+0x3D = 0xD83D, low
      // 0xDC00+0x200 = 0xDE00.
      c -= 0x10000;
      units += char16_t(0xD800 + (c >> 10));
      units += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      units += char16_t(c);
    }
  }
  return text::utf16ToUtf8(units);
}

// The attribute value as text.
std::string valueText(const ASN1_STRING* value) {
  const unsigned char* data = ASN1_STRING_get0_data(value);
  int length = ASN1_STRING_length(value);
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
      return text::utf16ToUtf8(text::utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), length)));
    case V_ASN1_BMPSTRING:
      return utf16beToUtf8(data, length);
    case V_ASN1_UNIVERSALSTRING:
      return ucs4beToUtf8(data, length);
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VIDEOTEXSTRING:
    case V_ASN1_GENERALSTRING:
    case V_ASN1_GRAPHICSTRING:
      // These types are taken one byte per character as Latin-1, so a byte 0xE9 becomes U+00E9
      // whatever the type's own character set.
      return text::latin1ToUtf8(std::string_view(reinterpret_cast<const char*>(data), length));
    default: {
      // Not a string type: "#" and the hexadecimal of the value's DER.
      const support::OpenSslPtr<ASN1_TYPE> any(ASN1_TYPE_new());
      // The value is wrapped in an ASN1_TYPE so that the hexadecimal covers its tag and length,
      // not only the content.
      ASN1_TYPE_set(any.get(), ASN1_STRING_type(value), ASN1_STRING_dup(value));
      return "#" + text::hexEncode(detail::derOf(i2d_ASN1_TYPE, any.get()));
    }
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Quoted when it holds , + = " newline < > # ; or begins or ends with white space; inner
// double quotes are doubled.
std::string quoted(const std::string& value) {
  // Leading or trailing white space alone forces quotes; an empty value is never quoted.
  bool needs = !value.empty() && (isBlank(value.front()) || isBlank(value.back()));
  for (char c : value) {
    switch (c) {
      case ',':
      case '+':
      case '=':
      case '"':
      case '\n':
      case '<':
      case '>':
      case '#':
      case ';':
        needs = true;
        break;
      default:
        break;
    }
  }
  if (!needs) return value;
  std::string out = "\"";
  for (char c : value) {
    // Doubles each inner quote: ` a"b` becomes `" a""b"`.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// Entries come in encoded order; the RDN index from X509_NAME_ENTRY_set groups neighbouring
// entries, which are joined by " + " inside an RDN and by ", " between RDNs.
std::string renderName(const X509_NAME* name, NameForm form) {
  // Group the entries by RDN (multi-valued RDNs keep their attributes together).
  std::vector<std::vector<std::string>> rdns;
  int lastSet = -1;
  int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    std::string value = quoted(valueText(X509_NAME_ENTRY_get_data(entry)));
    std::string attribute = form == NameForm::Simple ? value : keyName(X509_NAME_ENTRY_get_object(entry)) + "=" + value;
    int set = X509_NAME_ENTRY_set(entry);
    // The empty check starts the first group whatever lastSet holds, so the -1 start value never
    // has to match a real index.
    if (rdns.empty() || set != lastSet) rdns.emplace_back();
    rdns.back().push_back(std::move(attribute));
    lastSet = set;
  }
  std::string out;
  auto append = [&](const std::vector<std::string>& rdn) {
    if (!out.empty()) out += ", ";
    for (std::size_t j = 0; j < rdn.size(); ++j) {
      if (j) out += " + ";
      out += rdn[j];
    }
  };
  // Only the RDN order is reversed; attributes inside a multi-valued RDN keep their order, e.g.
  // "CN=a + SERIALNUMBER=1, O=X, C=BR".
  if (form == NameForm::X500Reversed)
    for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) append(*it);
  else
    for (const auto& rdn : rdns) append(rdn);
  return out;
}

}  // namespace zuzudid::certstore::detail
