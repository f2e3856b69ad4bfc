// Alternative names: decoding, and the text Windows' CryptFormatObject gives for an extension.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include "certificates/store/internal.h"
#include "text/hex.h"

namespace zuzudid::certstore {

namespace {

// Every line of a multi-line entry, the last one included, ends with CR LF, so multi-line text
// ends with a line break.
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kIndent = "     ";  // one level of Windows' multi-line layout

std::string dotted(const ASN1_OBJECT* object) {
  char oid[128];
  OBJ_obj2txt(oid, sizeof oid, object, 1);
  return oid;
}

Bytes stringBytes(const ASN1_STRING* s) {
  const unsigned char* data = ASN1_STRING_get0_data(s);
  return Bytes(data, data + ASN1_STRING_length(s));
}

// Four bytes give the dotted IPv4 form and sixteen the IPv6 text form.
std::string ipText(const Bytes& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address.size() == 4 && inet_ntop(AF_INET, address.data(), buffer, sizeof buffer)) return buffer;
  if (address.size() == 16 && inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer)) return buffer;
  // A name constraint (address and mask) or an odd length: the bytes in hexadecimal.
  return text::hexEncode(address);
}

// Lower-case hexadecimal pairs separated by one blank.
std::string hexPairs(ByteView bytes) { return text::hexEncode(bytes, text::HexDigits::lower, " "); }

// The lines of one entry, without separators. The first line carries the label; multi-line
// entries put their value on further lines, indented.
std::vector<std::string> entryLines(const AltName& name, bool multiLine) {
  switch (name.kind) {
    case AltName::Kind::OtherName: {
      // The multi-line form puts "oid=hex pairs" alone on an indented line; documentDigitsFromText
      // finds that line by its marker and cuts it from a fixed position.
      std::string value = name.oid + "=" + hexPairs(name.value);
      if (multiLine) return {"Other Name:", std::string(kIndent) + value};
      return {"Other Name:" + value};
    }
    case AltName::Kind::Rfc822:
      return {"RFC822 Name=" + name.text};
    case AltName::Kind::Dns:
      return {"DNS Name=" + name.text};
    case AltName::Kind::Uri:
      return {"URL=" + name.text};
    case AltName::Kind::IpAddress:
      return {"IP Address=" + name.text};
    case AltName::Kind::RegisteredId:
      return {"Registered ID=" + name.oid};
    case AltName::Kind::Directory: {
      const unsigned char* p = name.value.data();
      const support::OpenSslPtr<X509_NAME> dn(d2i_X509_NAME(nullptr, &p, static_cast<long>(name.value.size())));
      // A value that does not parse as a name is shown as hex pairs, on the label line or on one
      // indented line.
      std::string rendered = dn ? detail::renderName(dn.get(), NameForm::X500Reversed) : hexPairs(name.value);
      if (!multiLine) return {"Directory Address:" + rendered};
      std::vector<std::string> lines{"Directory Address:"};
      if (dn) {
        // One RDN a line, last RDN first.
        for (int i = X509_NAME_entry_count(dn.get()) - 1; i >= 0; --i) {
          const support::OpenSslPtr<X509_NAME> single(X509_NAME_new());
          X509_NAME_add_entry(single.get(), X509_NAME_get_entry(dn.get(), i), -1, 0);
          lines.push_back(std::string(kIndent) + detail::renderName(single.get(), NameForm::X500));
        }
      } else {
        lines.push_back(std::string(kIndent) + rendered);
      }
      return lines;
    }
    case AltName::Kind::X400:
    case AltName::Kind::EdiParty: {
      std::string label = name.kind == AltName::Kind::X400 ? "X400Address=" : "EdiPartyName=";
      return {label + hexPairs(name.value)};
    }
  }
  // Reached only for a kind outside the switch; formatExtension then adds nothing in multi-line
  // form and an empty item after ", " in single-line form.
  return {};
}

}  // namespace

std::vector<AltName> decodeAltNames(ByteView extensionValue) {
  const unsigned char* p = extensionValue.data();
  const support::OpenSslPtr<GENERAL_NAMES> names(
      d2i_GENERAL_NAMES(nullptr, &p, static_cast<long>(extensionValue.size())));
  // Trailing bytes after the encoded sequence fail the same way as an undecodable value, with
  // kCryptAsn1BadTag.
  if (!names || p != extensionValue.data() + extensionValue.size())
    detail::fail(winerr::kCryptAsn1BadTag, "alternative name cannot be decoded: " + detail::opensslErrors());
  std::vector<AltName> result;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    // Value-initialised, so the fields a kind does not set stay empty.
    AltName a{};
    switch (gn->type) {
      case GEN_OTHERNAME: {
        a.kind = AltName::Kind::OtherName;
        a.oid = dotted(gn->d.otherName->type_id);
        a.value = detail::derOf(i2d_ASN1_TYPE, gn->d.otherName->value);
        break;
      }
      case GEN_EMAIL:
        a.kind = AltName::Kind::Rfc822;
        a.value = stringBytes(gn->d.rfc822Name);
        // The text is the string's bytes as they are, with no character conversion.
        a.text.assign(a.value.begin(), a.value.end());
        break;
      case GEN_DNS:
        a.kind = AltName::Kind::Dns;
        a.value = stringBytes(gn->d.dNSName);
        a.text.assign(a.value.begin(), a.value.end());
        break;
      case GEN_URI:
        a.kind = AltName::Kind::Uri;
        a.value = stringBytes(gn->d.uniformResourceIdentifier);
        a.text.assign(a.value.begin(), a.value.end());
        break;
      case GEN_IPADD:
        a.kind = AltName::Kind::IpAddress;
        a.value = stringBytes(gn->d.iPAddress);
        a.text = ipText(a.value);
        break;
      case GEN_RID:
        a.kind = AltName::Kind::RegisteredId;
        a.oid = dotted(gn->d.registeredID);
        break;
      case GEN_DIRNAME: {
        a.kind = AltName::Kind::Directory;
        a.value = detail::derOf(i2d_X509_NAME, gn->d.directoryName);
        break;
      }
      case GEN_X400:
        a.kind = AltName::Kind::X400;
        a.value = stringBytes(gn->d.x400Address);
        break;
      case GEN_EDIPARTY: {
        a.kind = AltName::Kind::EdiParty;
        a.value = detail::derOf(i2d_EDIPARTYNAME, gn->d.ediPartyName);
        break;
      }
      default:
        // A name type not listed here is skipped, because continue bypasses the push.
        continue;
    }
    result.push_back(std::move(a));
  }
  return result;
}

std::string formatExtension(const Extension& extension, bool multiLine) {
  if (extension.oid == "2.5.29.17" || extension.oid == "2.5.29.18") {
    std::vector<AltName> names;
    try {
      names = decodeAltNames(extension.value);
    } catch (const StoreError&) {
      return hexPairs(extension.value);  // what Windows shows for a value it cannot decode
    }
    std::string out;
    for (const AltName& name : names) {
      std::vector<std::string> lines = entryLines(name, multiLine);
      if (multiLine) {
        for (const std::string& line : lines) {
          out += line;
          out += kCrLf;
        }
      } else {
        // The single-line form keeps only each entry's first line and joins entries with ", ": an
        // e-mail entry x and a DNS entry y give "RFC822 Name=x, DNS Name=y".
        if (!out.empty()) out += ", ";
        out += lines.empty() ? std::string() : lines.front();
      }
    }
    return out;
  }
  return hexPairs(extension.value);
}

}  // namespace zuzudid::certstore
