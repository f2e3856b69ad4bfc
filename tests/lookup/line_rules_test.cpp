// The text rules of the list and info lines: common-name cut, document digits from the
// alternative name's text, date separators of real locales, local dates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "certificates/lookup/line_rules.h"
#include "certificates/lookup/lookup.h"
#include "lookup_fixture.h"

namespace zuzudid::certificates {
namespace {

using lookuptest::ScopedEnv;

// "15031980" -> "31 35 30 33 31 39 38 30"
std::string hexPairs(const std::string& bytes) {
  // Each byte becomes two lowercase hex digits, high nibble first: '1' is 0x31, so c >> 4 picks
  // '3' and c & 15 picks '1'.
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // The space goes before every byte but the first, so there is no trailing space and an empty
    // input gives an empty string.
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One subject and the exact text ExtrairNomeCN must return for it.
struct NameCase {
  const char* subject;
  const char* name;
};

// Lets gtest print the subject in a failure instead of the struct's raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.subject << '"'; }

class ExtrairNomeCNTest : public ::testing::TestWithParam<NameCase> {};

// Together the cases fix the rule: the text starts three characters past the first "CN=" and its
// length is the first comma's position minus three. "CN=A, O=B" has its comma at 4, so one
// character from position 3 gives "A". With no comma the result is empty.
TEST_P(ExtrairNomeCNTest, CutsByTheFirstCommaAndTheFirstCN) {
  EXPECT_EQ(ExtrairNomeCN(GetParam().subject), GetParam().name);
}

// In "OU=X, O=Y" no "CN=" is found, and the cut starts at position 2 with length 4 - 3 = 1, giving
// "=".
INSTANTIATE_TEST_SUITE_P(
    Subjects, ExtrairNomeCNTest,
    ::testing::Values(NameCase{"CN=EMPRESA EXEMPLO LTDA:12345678000195, OU=RFB e-CNPJ A1, O=ICP-Brasil, C=BR",
                               "EMPRESA EXEMPLO LTDA:12345678000195"},
                      NameCase{"CN=EMPRESA UNICA LTDA:33444555000181", ""},  // no comma at all
                      NameCase{"", ""}, NameCase{"CN=A, O=B", "A"}, NameCase{"CN=, O=B", ""},
                      // Not beginning with CN=: a cut of the same length, meaning nothing.
                      NameCase{"C=BR, O=ICP-Brasil, CN=NOME", "N"}, NameCase{"OU=X, O=Y", "="},
                      // Positions count UTF-16 units: the emoji counts two.
                      NameCase{"CN=JOSÉ \xF0\x9F\x98\x80X, O=A", "JOSÉ \xF0\x9F\x98\x80X"}));

// what labels the case in output; cpfToo allows a CPF as the answer besides a CNPJ; digits is the
// expected result, empty when nothing qualifies.
struct TextCase {
  const char* what;
  std::string text;
  bool cpfToo;
  std::string digits;
};

// Only the label is printed, since the texts are long and full of line breaks.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.what; }

class DocumentDigitsTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(DocumentDigitsTest, ReadsTheDigitsAtFixedPositions) {
  EXPECT_EQ(documentDigitsFromText(GetParam().text, GetParam().cpfToo), GetParam().digits);
}

// The parts join to 8 + 11 + 11 + 15 + 10 = 55 characters, which is the length byte 0x37 in the
// cases. The CPF is the eleven digits after the first eight.
const std::string kCpfValue55 =
    "15031980"
    "12345678909"
    "00000000000"
    "000000001234567"
    "SSPSP     ";
// Same layout with a six-character tail: 45 + 6 = 51 characters, length byte 0x33.
const std::string kCpfValue51 =
    "01021975"
    "52998224725"
    "00000000000"
    "000000001234567"
    "SSPRJ ";

// The CNPJ cases use 2.16.76.1.3.3 with a 14-byte value (0x0e). The CPF cases use 2.16.76.1.3.1,
// whose digits are read from a fixed place in the value. One case uses bare LF line ends. The
// texts hold spaces, commas and line breaks, which gtest test names cannot, so the names come from
// the index.
INSTANTIATE_TEST_SUITE_P(
    WindowsTexts, DocumentDigitsTest,
    ::testing::Values(
        TextCase{"e-CNPJ, English labels",
                 "Other Name:\r\n     2.16.76.1.3.4=04 33 " + hexPairs(kCpfValue51) +
                     "\r\nOther Name:\r\n     2.16.76.1.3.2=04 13 43 49 43 4c 41 4e 4f\r\nOther Name:\r\n"
                     "     2.16.76.1.3.3=04 0e 31 32 33 34 35 36 37 38 30 30 30 31 39 35\r\n"
                     "RFC822 Name=contato@empresaexemplo.com.br\r\n",
                 false, "12345678000195"},
        TextCase{"PrintableString, Portuguese labels",
                 "Outro Nome:\r\n     2.16.76.1.3.3=13 0e 31 31 32 32 32 33 33 33 30 30 30 31 38 31\r\n"
                 "Nome RFC822=a@b.com.br\r\n",
                 true, "11222333000181"},
        TextCase{"e-CPF, 55-character value (length byte 37 skipped)",
                 "Other Name:\r\n     2.16.76.1.3.1=04 37 " + hexPairs(kCpfValue55) + "\r\n", true, "12345678909"},
        TextCase{"e-CPF, 51-character value", "Other Name:\r\n     2.16.76.1.3.1=04 33 " + hexPairs(kCpfValue51), true,
                 "52998224725"},
        TextCase{"e-CPF, CNPJ only asked", "Other Name:\r\n     2.16.76.1.3.1=04 37 " + hexPairs(kCpfValue55) + "\r\n",
                 false, ""},
        TextCase{"CNPJ wins over CPF",
                 "Other Name:\n     2.16.76.1.3.1=04 37 " + hexPairs(kCpfValue55) +
                     "\nOther Name:\n     2.16.76.1.3.3=04 0e 31 32 33 34 35 36 37 38 30 30 30 31 39 35\n",
                 true, "12345678000195"},
        TextCase{"no other names", "RFC822 Name=x@example.com\r\n", true, ""},
        TextCase{"hexadecimal of another extension", "30 16 80 14 8a 2b\r\n", true, ""},
        TextCase{"empty text", "", true, ""}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return "case" + std::to_string(info.index); });

// Each test certificate's digits, as the manifest of the test PKI states them.
TEST(DocumentOfTestCertificates, MatchesTheManifest) {
  // SCOPED_TRACE names the certificate in any failure inside this iteration.
  for (const testsupport::TestCertificate& c : testsupport::testCertificates()) {
    SCOPED_TRACE(c.name);
    std::string der = testcommon::readFile(testsupport::testCertsFolder() / (c.name + ".crt.der"));
    // The view points into der, which lives until the end of the loop body.
    certstore::CertificatePtr cert = certstore::Certificate::fromDer(
        certstore::ByteView(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
    // Certificates without an e-mail (ecnpj-printable, expirado, token-a3, ...) have their CNPJ
    // too: the alternative name stands in when no extension shows "RFC822".
    EXPECT_EQ(GetCNPJCertificado(*cert), c.cnpj);
    // When the manifest gives no CNPJ, the combined lookup must fall back to the CPF.
    EXPECT_EQ(GetCNPJouCPFCertificado(*cert), c.cnpj.empty() ? c.cpf : c.cnpj);
  }
}

// A locale name and the date separator expected from its date format.
struct SeparatorCase {
  const char* locale;
  const char* separator;
};

void PrintTo(const SeparatorCase& c, std::ostream* os) { *os << c.locale; }

class DateSeparatorTest : public ::testing::TestWithParam<SeparatorCase> {};

TEST_P(DateSeparatorTest, ComesFromTheLocalesDateFormat) {
  // LOCPATH makes locale loading use the test locales, and the old value comes back after each
  // case. "xx_XX.UTF-8" is absent from them and gives "/", the same as "C".
  ScopedEnv locpath("LOCPATH", lookuptest::testLocales().string());
  EXPECT_EQ(dateSeparatorOf(GetParam().locale), GetParam().separator);
}

INSTANTIATE_TEST_SUITE_P(Locales, DateSeparatorTest,
                         ::testing::Values(SeparatorCase{"C", "/"}, SeparatorCase{"POSIX", "/"},
                                           SeparatorCase{"pt_BR.UTF-8", "/"}, SeparatorCase{"de_DE.UTF-8", "."},
                                           SeparatorCase{"sv_SE.UTF-8", "-"},
                                           SeparatorCase{"xx_XX.UTF-8", "/"}));  // not installed

// The cases show the order: LC_ALL wins, then LC_TIME, then LANG. Each inner block's ScopedEnv
// restores its variable when the block ends.
TEST(ServiceDateSeparator, FollowsTheEnvironmentOfTheProcess) {
  ScopedEnv locpath("LOCPATH", lookuptest::testLocales().string());
  {
    ScopedEnv all("LC_ALL", "de_DE.UTF-8");
    EXPECT_EQ(serviceDateSeparator(), ".");
  }
  // LC_ALL is set to an empty string, not removed, and the expectations show an empty value is
  // passed over.
  ScopedEnv all("LC_ALL", "");
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  {
    ScopedEnv time("LC_TIME", "sv_SE.UTF-8");
    EXPECT_EQ(serviceDateSeparator(), "-");
  }
  ScopedEnv time("LC_TIME", "");
  EXPECT_EQ(serviceDateSeparator(), ".");
}

TEST(LineDates, AreLocalDates) {
  ScopedEnv tz("TZ", "America/Sao_Paulo");
  ::tzset();
  // São Paulo is three hours behind UTC, so this moment is 21:00 on 31 December local time.
  const std::time_t newYearUtc = 1609459200;  // 2021-01-01 00:00:00 UTC, still 2020 in Brazil
  EXPECT_EQ(listLineDate(newYearUtc, "/"), "31/12/2020");
  EXPECT_EQ(listLineDate(newYearUtc, "."), "31.12.2020");
  EXPECT_EQ(infoLineDate(newYearUtc), "20201231");
  // Adding 3 * 3600 = 10800 seconds lands exactly on local midnight, the first moment of the new
  // day.
  EXPECT_EQ(listLineDate(newYearUtc + 3 * 3600, "/"), "01/01/2021");
  EXPECT_EQ(infoLineDate(newYearUtc + 3 * 3600), "20210101");
}

// Only the code 80090020 causes a replacement: the whole message becomes the account text,
// wherever the code appears. Other codes and the empty string come back unchanged.
TEST(TraduzirMensagemErro, ReplacesKnownCodesOnly) {
  const std::string windowsAccount =
      "Você deve estar logado na conta correta do Windows e com o certificado conectado na máquina.";
  EXPECT_EQ(TraduzirMensagemErro("Falha ao Definir PIN no certificado A3. Erro: 80090020 - Erro interno"),
            windowsAccount);
  EXPECT_EQ(TraduzirMensagemErro("80090020"), windowsAccount);
  EXPECT_EQ(TraduzirMensagemErro("Erro: 80090016 - O conjunto de chaves não existe"),
            "Erro: 80090016 - O conjunto de chaves não existe");
  EXPECT_EQ(TraduzirMensagemErro(""), "");
}

}  // namespace
}  // namespace zuzudid::certificates
