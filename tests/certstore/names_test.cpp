// Certificate readers over the test PKI: serial, names as Windows renders them, dates, the
// Windows text of the alternative name and the digits the clients' position rules find in it.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "certificates/store/certstore.h"
#include "certstore/testtoken.h"
#include "support/openssl_ptr.h"
#include "support/owned_ptr.h"

namespace zuzudid::certstore {
namespace {

using testsupport::testCertificate;
using testsupport::testCertificates;
using testsupport::testCertsFolder;

// Reads <name>.crt.der from the test PKI folder.
CertificatePtr load(const std::string& name) {
  std::string der = testcommon::readFile(testCertsFolder() / (name + ".crt.der"));
  return Certificate::fromDer(ByteView(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
}

// Lower-case hex pairs separated by single blanks, the layout that formatExtension gives
// other-name values: "AB" becomes "41 42".
std::string hexOf(std::string_view ascii) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : ascii) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// "Copy(line, from, count)" with blanks removed and every second character kept: the rule the
// clients apply to the lines of the alternative-name text.
std::string digitsByPosition(const std::string& text, const std::string& marker, std::size_t from, std::size_t count) {
  // The loop scans the text line by line, and only the first line that contains the marker is cut;
  // if no line does, the result is empty.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The extension text ends its lines with \r\n, so the \r is dropped before the line is cut.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(marker) != std::string::npos) {
      // from is 1-based; a start past the end, or from 0, which wraps around in size_t, yields
      // nothing. Example: in "     2.16.76.1.3.3=04 0e 31 32", 5 blanks, 14 characters of OID and
      // equals sign, and "04 0e " put the value at position 25.
      std::string cut = from - 1 < line.size() ? line.substr(from - 1, count) : std::string();
      std::string packed;
      for (char c : cut)
        if (c != ' ') packed += c;
      std::string result;
      // After the blanks are removed, "3132" keeps the characters at odd indexes, giving "12": for
      // each ASCII digit byte, the second hex digit is the digit itself.
      for (std::size_t i = 1; i < packed.size(); i += 2) result += packed[i];
      return result;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

std::string sanText(const Certificate& cert, bool multiLine = true) {
  std::optional<Extension> san = cert.findExtension("2.5.29.17");
  return san ? formatExtension(*san, multiLine) : std::string();
}

const std::string kRfbX500 = "C=BR, O=ICP-Brasil, S=SP, L=Sao Paulo, OU=Secretaria da Receita Federal do Brasil - RFB";

struct NameCase {
  std::string name, x500, reversed, simple;
};

// Each certificate checks three forms: X500 in the certificate's order, X500Reversed with CN
// first, and Simple, which has only the values joined by ", ".
TEST(CertificateNames, RenderedAsWindowsRendersThem) {
  const NameCase cases[] = {
      {"ecnpj", kRfbX500 + ", OU=RFB e-CNPJ A1, OU=Certificado PJ A1, CN=EMPRESA EXEMPLO LTDA:12345678000195",
       "CN=EMPRESA EXEMPLO LTDA:12345678000195, OU=Certificado PJ A1, OU=RFB e-CNPJ A1, "
       "OU=Secretaria da Receita Federal do Brasil - RFB, L=Sao Paulo, S=SP, O=ICP-Brasil, C=BR",
       "BR, ICP-Brasil, SP, Sao Paulo, Secretaria da Receita Federal do Brasil - RFB, RFB e-CNPJ A1, "
       "Certificado PJ A1, EMPRESA EXEMPLO LTDA:12345678000195"},
      {"sem-virgula", "CN=EMPRESA UNICA LTDA:33444555000181", "CN=EMPRESA UNICA LTDA:33444555000181",
       "EMPRESA UNICA LTDA:33444555000181"},
      {"acentos", "C=BR, O=ICP-Brasil, S=RJ, L=São João de Meriti, OU=RFB e-CPF A1, CN=JOSÉ DA CONCEIÇÃO:52998224725",
       "CN=JOSÉ DA CONCEIÇÃO:52998224725, OU=RFB e-CPF A1, L=São João de Meriti, S=RJ, O=ICP-Brasil, C=BR",
       "BR, ICP-Brasil, RJ, São João de Meriti, RFB e-CPF A1, JOSÉ DA CONCEIÇÃO:52998224725"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    CertificatePtr cert = load(c.name);
    EXPECT_EQ(cert->subjectName(), c.x500);
    EXPECT_EQ(cert->subjectName(NameForm::X500Reversed), c.reversed);
    EXPECT_EQ(cert->subjectName(NameForm::Simple), c.simple);
    EXPECT_EQ(cert->issuerName(),
              "C=BR, O=ICP-Brasil, OU=Secretaria da Receita Federal do Brasil - RFB, CN=AC TESTE RFB v5");
  }
}

// A certificate with the given subject entries (type, value, and 0 for a new RDN or -1 to join
// the previous one), signed by a fresh
// P-256 key: enough for the readers, which never look at the signature.
CertificatePtr withSubject(const std::vector<std::tuple<std::string, std::string, int>>& entries,
                           const std::string& sanConfig = "") {
  // The owners free the key and the certificate when the function returns; the raw pointers are
  // only borrowed for the OpenSSL calls.
  const support::OpenSslPtr<EVP_PKEY> keyOwner(EVP_EC_gen("P-256"));
  const support::OpenSslPtr<X509> certificateOwner(X509_new());
  EVP_PKEY* key = keyOwner.get();
  X509* x = certificateOwner.get();
  X509_set_version(x, 2);
  // The serial and the one-hour validity are fixed, because the readers under test look only at
  // names and extensions.
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  // Location -1 appends the entry, and the set argument starts a new RDN or joins the previous
  // one.
  for (const auto& [type, value, set] : entries)
    X509_NAME_add_entry_by_txt(name, type.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, set);
  // The certificate names itself as issuer and is signed with its own key.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (!sanConfig.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    const support::OwnedPtr<X509_EXTENSION, X509_EXTENSION_free> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, sanConfig.c_str()));
    // EXPECT rather than ASSERT, because the function returns a value; a bad configuration fails
    // the test and leaves the certificate without the extension.
    EXPECT_TRUE(ext) << sanConfig;
    if (ext) X509_add_ext(x, ext.get(), -1);
  }
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(x, &der);
  // derOwner frees the DER buffer only after the return expression, including fromDer, has
  // finished with it.
  const support::OpenSslBytes derOwner(der);
  return Certificate::fromDer(ByteView(der, static_cast<std::size_t>(length)));
}

// Values with a comma, plus, equals sign, quote, angle brackets, leading #, semicolon, leading or
// trailing blank, or newline are wrapped in quotes, with inner quotes doubled; the last case shows
// that a colon and a hyphen need none.
TEST(CertificateNames, SpecialCharactersAreQuotedAndInnerQuotesDoubled) {
  struct Case {
    std::string value, rendered;
  } cases[] = {
      {"Empresa, Ltda", "\"Empresa, Ltda\""},
      {"A+B", "\"A+B\""},
      {"x=y", "\"x=y\""},
      {"diz \"oi\"", "\"diz \"\"oi\"\"\""},
      {"a<b>", "\"a<b>\""},
      {"#1", "\"#1\""},
      {"a;b", "\"a;b\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"linha\nnova", "\"linha\nnova\""},
      {"plain: text - ok", "plain: text - ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    CertificatePtr cert = withSubject({{"C", "BR", 0}, {"O", c.value, 0}, {"CN", "NOME", 0}});
    EXPECT_EQ(cert->subjectName(), "C=BR, O=" + c.rendered + ", CN=NOME");
    EXPECT_EQ(cert->subjectName(NameForm::Simple), "BR, " + c.rendered + ", NOME");
  }
}

// Types are shown with their Windows keys (ST as S, title as T, GN as G, initials as I,
// emailAddress as E). A type without a key appears as OID. followed by its number, and the two OU
// values of one RDN are joined by " + ".
TEST(CertificateNames, WindowsKeyNamesMultiValuedRdnsAndUnknownTypes) {
  CertificatePtr cert = withSubject({{"DC", "br", 0},
                                     {"ST", "SP", 0},
                                     {"street", "Rua A", 0},
                                     {"title", "Diretor", 0},
                                     {"GN", "Ana", 0},
                                     {"initials", "AS", 0},
                                     {"SN", "Silva", 0},
                                     {"serialNumber", "123", 0},
                                     {"emailAddress", "ana@example.com", 0},
                                     {"businessCategory", "Private Organization", 0},
                                     {"OU", "Um", 0},
                                     {"OU", "Dois", -1},
                                     {"CN", "ANA", 0}});
  EXPECT_EQ(cert->subjectName(),
            "DC=br, S=SP, STREET=Rua A, T=Diretor, G=Ana, I=AS, SN=Silva, SERIALNUMBER=123, E=ana@example.com, "
            "OID.2.5.4.15=Private Organization, OU=Um + OU=Dois, CN=ANA");
  EXPECT_EQ(cert->subjectName(NameForm::X500Reversed),
            "CN=ANA, OU=Um + OU=Dois, OID.2.5.4.15=Private Organization, E=ana@example.com, SERIALNUMBER=123, "
            "SN=Silva, I=AS, G=Ana, T=Diretor, STREET=Rua A, S=SP, DC=br");
}

TEST(CertificateSerial, UpperHexMostSignificantFirstKeepingLeadingZero) {
  for (const auto& t : testCertificates()) {
    SCOPED_TRACE(t.name);
    // The list's serial for serial-00 lacks the leading 00 byte that the certificate's DER serial
    // carries and that serialNumber keeps.
    std::string expected = t.name == "serial-00" ? "00" + t.serial : t.serial;
    EXPECT_EQ(load(t.name)->serialNumber(), expected);
  }
  EXPECT_EQ(load("serial-00")->serialNumber(), "008F1E2D3C4B5A69788796A5B4C3D2E1F0");
}

TEST(CertificateDates, NotAfterIsTheCertificatesEndOfValidityInUtc) {
  for (const auto& t : testCertificates()) {
    SCOPED_TRACE(t.name);
    struct tm tm {};
    // The expected date is parsed in OpenSSL's notAfter text format and converted with timegm, so
    // both sides are in UTC.
    ASSERT_NE(strptime(t.notAfter.c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr);
    EXPECT_EQ(load(t.name)->notAfter(), timegm(&tm));
  }
  struct tm expired {};
  expired.tm_year = 121;  // 2021-01-01 00:00:00 UTC
  expired.tm_mday = 1;
  EXPECT_EQ(load("expirado")->notAfter(), timegm(&expired));
  EXPECT_LT(load("ecnpj")->notBefore(), load("ecnpj")->notAfter());
}

TEST(AlternativeNameText, ECnpjLaidOutAsWindowsMultiLineText) {
  // The four parts are 8, 11, 18 and 14 characters long, which makes 51, written as the length
  // byte 33 in hex.
  const std::string respPf =
      "01011975"
      "11144477735" +
      std::string(18, '0') + "12345678SSP SP";
  ASSERT_EQ(respPf.size(), 51u);
  // Each other name reads "Other Name:", then, on its own line after five blanks, OID=tag, length
  // and the bytes; the lengths 33, 13, 0e and 0c are 51, 19, 14 and 12. Each line ends with \r\n,
  // the last one included.
  const std::string expected = "Other Name:\r\n     2.16.76.1.3.4=04 33 " + hexOf(respPf) +
                               "\r\nOther Name:\r\n     2.16.76.1.3.2=04 13 " + hexOf("CICLANO RESPONSAVEL") +
                               "\r\nOther Name:\r\n     2.16.76.1.3.3=04 0e " + hexOf("12345678000195") +
                               "\r\nOther Name:\r\n     2.16.76.1.3.7=04 0c " + hexOf("000000000000") +
                               "\r\nRFC822 Name=contato@empresaexemplo.com.br\r\n";
  EXPECT_EQ(sanText(*load("ecnpj")), expected);
  // The single-line form joins the same entries with ", ", puts no line break after "Other Name:",
  // and has no trailing separator.
  EXPECT_EQ(sanText(*load("ecnpj"), false), "Other Name:2.16.76.1.3.4=04 33 " + hexOf(respPf) +
                                                ", Other Name:2.16.76.1.3.2=04 13 " + hexOf("CICLANO RESPONSAVEL") +
                                                ", Other Name:2.16.76.1.3.3=04 0e " + hexOf("12345678000195") +
                                                ", Other Name:2.16.76.1.3.7=04 0c " + hexOf("000000000000") +
                                                ", RFC822 Name=contato@empresaexemplo.com.br");
}

TEST(AlternativeNameText, PrintableStringValuesCarryTheirOwnTag) {
  std::string text = sanText(*load("ecnpj-printable"));
  // Tag 13 is the ASN.1 PrintableString; it appears where other certificates show 04.
  EXPECT_NE(text.find("     2.16.76.1.3.3=13 0e " + hexOf("11222333000181") + "\r\n"), std::string::npos) << text;
}

TEST(AlternativeNameText, TheClientsPositionRulesFindTheDocumentDigits) {
  for (const auto& t : testCertificates()) {
    SCOPED_TRACE(t.name);
    std::string text = sanText(*load(t.name));
    // The CNPJ is read from position 25 of the 2.16.76.1.3.3 line and the CPF from position 50 of
    // the 2.16.76.1.3.1 line; a certificate without that entry expects an empty result.
    EXPECT_EQ(digitsByPosition(text, "2.16.76.1.3.3", 25, 100), t.cnpj);
    EXPECT_EQ(digitsByPosition(text, "2.16.76.1.3.1", 50, 32), t.cpf);
  }
}

TEST(AlternativeNameText, ECpfWith55CharacterValueStaysOnOneLine) {
  std::string text = sanText(*load("ecpf"));
  // The search starts at 5 to skip the "Other Name:" at the very start, so the cut ends at the
  // second entry.
  std::string line = text.substr(0, text.find("\r\nOther Name:", 5));
  line = line.substr(line.find("     2.16.76.1.3.1="));
  // Five blanks, the 14 characters of OID and equals sign, then 57 bytes (tag, length 37 hex = 55,
  // and 55 value bytes) at three characters each, less the final separator: 189 characters on one
  // line.
  EXPECT_EQ(line.size(), 5 + 14 + 57 * 3 - 1u);
  EXPECT_EQ(line.substr(0, 25), "     2.16.76.1.3.1=04 37 ");
  EXPECT_EQ(line.substr(line.size() - 14), "20 20 20 20 20");
}

TEST(AlternativeNameText, OtherEntryKindsAndOtherExtensions) {
  CertificatePtr simple = withSubject({{"CN", "X", 0}},
                                      "DNS:www.example.com.br, URI:https://example.com.br/x, IP:192.168.0.1, "
                                      "IP:2001:db8::1, RID:1.2.3.4");
  EXPECT_EQ(sanText(*simple),
            "DNS Name=www.example.com.br\r\nURL=https://example.com.br/x\r\nIP Address=192.168.0.1\r\n"
            "IP Address=2001:db8::1\r\nRegistered ID=1.2.3.4\r\n");
  EXPECT_EQ(sanText(*simple, false),
            "DNS Name=www.example.com.br, URL=https://example.com.br/x, IP Address=192.168.0.1, "
            "IP Address=2001:db8::1, Registered ID=1.2.3.4");
  // Any other extension is its value in hexadecimal, so no marker text can appear in it.
  std::optional<Extension> basic = load("ecnpj")->findExtension("2.5.29.19");
  ASSERT_TRUE(basic);
  // basicConstraints with CA:FALSE is an empty SEQUENCE, hence 30 00.
  EXPECT_EQ(formatExtension(*basic, true), "30 00");
  EXPECT_TRUE(basic->critical);
}

TEST(AlternativeNameText, DecodedOtherNamesKeepTheValuesDer) {
  std::optional<Extension> san = load("ecnpj-printable")->findExtension("2.5.29.17");
  ASSERT_TRUE(san);
  std::vector<AltName> names = decodeAltNames(san->value);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[2].kind, AltName::Kind::OtherName);
  EXPECT_EQ(names[2].oid, "2.16.76.1.3.3");
  // The decoded value keeps its tag and length bytes ahead of the 14 characters.
  Bytes expected{0x13, 14};
  for (char c : std::string("11222333000181")) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(names[2].value, expected);
  EXPECT_FALSE(load("sem-san")->findExtension("2.5.29.17"));

  // The outer SEQUENCE claims 5 bytes where 3 follow, and the [0] inside claims 16.
  const std::uint8_t broken[] = {0x30, 0x05, 0xa0, 0x10, 0x00};
  try {
    decodeAltNames(broken);
    FAIL() << "bad DER was decoded";
  } catch (const StoreError& e) {
    // The failure is both thrown as StoreError and recorded as the last error, with the same code.
    EXPECT_EQ(e.code(), winerr::kCryptAsn1BadTag);
    EXPECT_EQ(lastError(), winerr::kCryptAsn1BadTag);
  }
}

TEST(SystemErrors, EveryCodeTheLayerProducesHasItsText) {
  const std::uint32_t codes[] = {winerr::kMoreData,         winerr::kScardWrongChv, winerr::kScardChvBlocked,
                                 winerr::kNteFail,          winerr::kCryptNotFound, winerr::kInvalidPassword,
                                 winerr::kInvalidData,      winerr::kNteBadKeyset,  winerr::kNteBadKey,
                                 winerr::kCryptExists,      winerr::kFileTooLarge,  winerr::kCryptAsn1BadTag,
                                 winerr::kAccessDenied,     winerr::kNteBadAlgId,   winerr::kScardCardNotAuthenticated,
                                 winerr::kInvalidParameter, winerr::kFileNotFound,  winerr::kPathNotFound};
  // Every code in the list must have a text, and the text must not end in a full stop.
  for (std::uint32_t code : codes) {
    SCOPED_TRACE(hexCode(code));
    std::string text = systemErrorText(code);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.back(), '.');
  }
  EXPECT_EQ(systemErrorText(winerr::kScardWrongChv),
            "O cartão não pode ser acessado porque o PIN errado foi apresentado");
  // A code with no entry gives an empty text.
  EXPECT_EQ(systemErrorText(0x12345678), "");
  // hexCode gives eight upper-case hex digits with no prefix.
  EXPECT_EQ(hexCode(winerr::kNteFail), "80090020");
  // what() joins the code's text, the detail in parentheses and a fixed ClassID suffix.
  StoreUnavailableError unavailable(winerr::kAccessDenied, "pasta x");
  EXPECT_EQ(std::string(unavailable.what()),
            "Acesso negado (pasta x), ClassID: {91D221C4-0CD4-461C-A728-01D509321556}");
}

}  // namespace
}  // namespace zuzudid::certstore
