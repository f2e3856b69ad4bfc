/*
 * Unit tests for the TDadosCertificado record and the helpers around it. They cover parsing the
 * holder name and CN out of distinguished names, how the setters derive fields, what Clear resets
 * and the JSON form. They also cover extracting raw DER strings, reading the CPF after the birth
 * date, mapping token and system error codes to exceptions, and the day-count date format. Most
 * cases are tables checked in loops, with each failure tagged by its input.
 */
#include "certificates/core/certificate_record.h"
#include "certificates/core/certificate_readers.h"
#include "certificates/core/date_time.h"
#include "certificates/core/pin_handling.h"

#include <gtest/gtest.h>

namespace zuzudid::certificates {
namespace {

TEST(TDadosCertificado, ExtrairRazaoSocial) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // ExtrairRazaoSocial takes the text after CN= and stops at ':', at ',' or at the end, without
  // trimming. A name with no CN gives an empty result, and so does a CN that begins with ':'.
  const Case cases[] = {
      {"C=BR, O=ICP-Brasil, CN=EMPRESA EXEMPLO LTDA:12345678000195", "EMPRESA EXEMPLO LTDA"},
      {"CN=EMPRESA EXEMPLO LTDA:12345678000195, OU=AR, O=ICP-Brasil", "EMPRESA EXEMPLO LTDA"},
      {"CN=SEM DOIS PONTOS, O=X", "SEM DOIS PONTOS"},  // up to the next ","
      {"O=X, CN=SO O NOME", "SO O NOME"},              // up to the end
      {"CN= COM ESPACO :1", " COM ESPACO "},           // not trimmed
      {"O=Sem CN, C=BR", ""},
      {"CN=JOSÉ DA CONCEIÇÃO:52998224725", "JOSÉ DA CONCEIÇÃO"},
      {"CN=:123", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TDadosCertificado::ExtrairRazaoSocial(c.name), c.expected) << c.name;
}

TEST(TDadosCertificado, ExtrairCN) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // ExtrairCN splits on commas outside double quotes and takes the piece that begins with an
  // upper-case CN=. It drops the quotes and blanks around the value and turns '#' back into ','.
  // An OU whose value holds CN= does not count.
  const Case cases[] = {
      {"C=BR, O=ICP-Brasil, CN=AC TESTE RFB v5", "AC TESTE RFB v5"},
      {"CN=AC Raiz de Teste v1, O=ICP-Brasil", "AC Raiz de Teste v1"},
      {"O=\"Empresa, Filial\", CN=\"Nome, Com Virgula\"", "Nome, Com Virgula"},
      {"OU=CN=falso, CN=verdadeiro", "verdadeiro"},  // a piece must begin with CN=
      {"cn=minusculo, O=X", ""},                     // case counts
      {"CN=  espacos  ", "espacos"},
      {"CN=Nome #1", "Nome ,1"},  // "#" comes back as ","
      {"O=Sem CN", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TDadosCertificado::ExtrairCN(c.name), c.expected) << c.name;
}

// Setting a name derives the dependent fields. The second write shows they are derived again only
// when the value changes, so a hand-set RazaoSocial survives.
TEST(TDadosCertificado, NameWritesFollowTheirParts) {
  TDadosCertificado record;
  record.setSubjectName("C=BR, CN=FULANO DE TAL:12345678909");
  record.setIssuerName("C=BR, O=ICP-Brasil, CN=AC TESTE RFB v5");
  EXPECT_EQ(record.RazaoSocial(), "FULANO DE TAL");
  EXPECT_EQ(record.SubjectNameResumido(), "FULANO DE TAL:12345678909");
  EXPECT_EQ(record.Certificadora(), "AC TESTE RFB v5");
  // Writing the same value again keeps fields set by hand.
  record.setRazaoSocial("outro");
  record.setSubjectName("C=BR, CN=FULANO DE TAL:12345678909");
  EXPECT_EQ(record.RazaoSocial(), "outro");
}

// Clear returns the serial, type, expiry, store location and names to their defaults but leaves
// the store path as it was set.
TEST(TDadosCertificado, ClearKeepsPathAndContext) {
  TDadosCertificado record;
  record.setNumeroSerie("01");
  record.setTipo(TTipoCertificado::tpcA3);
  record.setDataVenc(45000.5);
  record.setStoreLocation(TStoreLocation::slLocalMachine);
  record.setCaminhoStore("LOCAL_MACHINE\\My\\X");
  record.setSubjectName("CN=X");
  record.Clear();
  EXPECT_EQ(record.NumeroSerie(), "");
  EXPECT_EQ(record.Tipo(), TTipoCertificado::tpcDesconhecido);
  EXPECT_EQ(record.DataVenc(), 0);
  EXPECT_EQ(record.StoreLocation(), TStoreLocation::slMemory);
  EXPECT_EQ(record.SubjectName(), "");
  EXPECT_EQ(record.CaminhoStore(), "LOCAL_MACHINE\\My\\X");
}

TEST(TDadosCertificado, ToJSONWithAndWithoutTipo) {
  // A fresh record formats its zero expiry as the day count's zero day and its unknown type as
  // Desconhecido. The dump also pins the key order.
  TDadosCertificado fresh;
  EXPECT_EQ(fresh.ToJSON().dump(),
            R"({"NumeroSerie":"","IssuerName":"","Certificadora":"","SubjectName":"","RazaoSocial":"",)"
            R"("Tipo":"Desconhecido","Documento":"","DataVenc":"30/12/1899","SubjectNameResumido":""})");

  TDadosCertificado record;
  record.setNumeroSerie("008F1E");
  record.setIssuerName("C=BR, CN=AC TESTE RFB v5");
  record.setSubjectName("C=BR, CN=JOSÉ DA CONCEIÇÃO:52998224725");
  record.setDocumento("52998224725");
  // The date format drops the 0.75 time-of-day fraction, so the JSON shows the bare day.
  record.setDataVenc(*parseDate("31/01/2030") + 0.75);
  for (auto [tipo, text] : {std::pair{TTipoCertificado::tpcA1, "A1"}, std::pair{TTipoCertificado::tpcA3, "A3"}}) {
    record.setTipo(tipo);
    auto json = record.ToJSON();
    EXPECT_EQ(json["Tipo"], text);
    EXPECT_EQ(json["DataVenc"], "31/01/2030");
    EXPECT_EQ(json["RazaoSocial"], "JOSÉ DA CONCEIÇÃO");
    EXPECT_EQ(json["Certificadora"], "AC TESTE RFB v5");
    EXPECT_EQ(json["SubjectNameResumido"], "JOSÉ DA CONCEIÇÃO:52998224725");
  }
  // For the PFX type the Tipo key is left out entirely, and the remaining keys keep their order.
  record.setTipo(TTipoCertificado::tpcPFX);
  auto json = record.ToJSON();
  EXPECT_FALSE(json.contains("Tipo"));
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"NumeroSerie", "IssuerName", "Certificadora", "SubjectName", "RazaoSocial",
                                            "Documento", "DataVenc", "SubjectNameResumido"}));
}

// GetConteudoDER strips the tag and a one-byte length only for OCTET STRING (0x04) and
// PrintableString (0x13). It returns at most as many bytes as the length states, and fewer when
// the data ends first. Other tags and a lone byte come back unchanged.
TEST(CertificateReaders, GetConteudoDER) {
  using B = certstore::Bytes;
  EXPECT_EQ(GetConteudoDER(B{0x04, 0x03, '1', '2', '3'}), "123");
  EXPECT_EQ(GetConteudoDER(B{0x13, 0x02, 'A', 'B', 'C'}), "AB");  // as many as the length says
  EXPECT_EQ(GetConteudoDER(B{0x13, 0x05, 'A', 'B'}), "AB");       // clamped at the end
  EXPECT_EQ(GetConteudoDER(B{0x0C, 0x02, 'A', 'B'}), std::string("\x0C\x02"
                                                                 "AB"));  // UTF8String unchanged
  EXPECT_EQ(GetConteudoDER(B{0x04}), std::string("\x04"));
}

TEST(CertificateReaders, CpfAfterTheBirthDate) {
  struct Case {
    std::string value;
    std::string expected;  // "!" + message: the date error
  };
  // documentFromCpfValue reads a date at offset 0. If that is not a valid date after 1900 it tries
  // offset 1, and if that also fails it throws with the offset-1 slice. The CPF is the 11
  // characters after the date, cut short at the end of the value. For example, 11111900 is
  // rejected for its year, while 11119001 at offset 1 is accepted, so the CPF starts at index 9
  // and reads 2345678909X.
  const Case cases[] = {
      // birth date, CPF, NIS, RG, issuing body padded with blanks (55 characters)
      {"15031980"
       "12345678909"
       "00000000000"
       "000000001234567"
       "SSPSP     ",
       "12345678909"},
      {"29022000"
       "98765432100",
       "98765432100"},  // leap day
      {"X15031980"
       "12345678909",
       "12345678909"},  // no date: one character on
      {"11111900"
       "12345678909X",
       "2345678909X"},  // 1900 is not after 1900: one on
      {"01011900"
       "12345678909",
       "2345678909"},  // shifted, cut at the end
      {"31021980"
       "12345678909",
       "!'10/21/9801' is not a valid date"},
      {"1503", "!'50/3_/____' is not a valid date"},
  };
  for (const auto& c : cases) {
    // An expected value that starts with '!' marks a case that must throw; the rest of the text is
    // the message.
    if (c.expected[0] != '!') {
      EXPECT_EQ(documentFromCpfValue(c.value), c.expected) << c.value;
      continue;
    }
    try {
      documentFromCpfValue(c.value);
      ADD_FAILURE() << "no error for " << c.value;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.expected.substr(1)) << c.value;
    }
  }
}

TEST(VerificarErroPIN, MapsTokenAnswers) {
  // Codes 2 and 1008 pass even when other errors are to be raised.
  EXPECT_NO_THROW(VerificarErroPIN(2, true));
  EXPECT_NO_THROW(VerificarErroPIN(1008, true));
  // The two token PIN codes throw ExceptionSenhaIncorreta whatever raiseOther says.
  for (bool raiseOther : {true, false}) {
    try {
      VerificarErroPIN(0x8010006B, raiseOther);
      ADD_FAILURE();
    } catch (const ExceptionSenhaIncorreta& e) {
      EXPECT_STREQ(e.what(), "O cartão não pode ser acessado porque o PIN errado foi apresentado.");
    }
    try {
      VerificarErroPIN(0x8010006C, raiseOther);
      ADD_FAILURE();
    } catch (const ExceptionSenhaIncorreta& e) {
      EXPECT_STREQ(
          e.what(),
          "O cartão não pode ser acessado porque o número máximo de tentativas de entrada de PIN foi atingido");
    }
  }
  struct Case {
    std::uint32_t code;
    const char* message;
  };
  // Other codes throw ExceptionCertificadoZEQ only when raiseOther is set. The message gives the
  // code in decimal, followed by its name when one is known; 5 shows the form without a name.
  const Case cases[] = {
      {170, "Falha ao Definir PIN do Certificado. Erro: 170 ERROR_BUSY"},
      {6, "Falha ao Definir PIN do Certificado. Erro: 6 ERROR_INVALID_HANDLE"},
      {87, "Falha ao Definir PIN do Certificado. Erro: 87 ERROR_INVALID_PARAMETER"},
      {0x80090009, "Falha ao Definir PIN do Certificado. Erro: 2148073481 NTE_BAD_FLAGS"},
      {0x8009000A, "Falha ao Definir PIN do Certificado. Erro: 2148073482 NTE_BAD_TYPE"},
      {0x80090001, "Falha ao Definir PIN do Certificado. Erro: 2148073473 NTE_BAD_UID"},
      {0x80090020, "Falha ao Definir PIN do Certificado. Erro: 2148073504 NTE_FAIL"},
      {5, "Falha ao Definir PIN do Certificado. Erro: 5"},
  };
  for (const auto& c : cases) {
    EXPECT_NO_THROW(VerificarErroPIN(c.code, false));
    try {
      VerificarErroPIN(c.code, true);
      ADD_FAILURE() << c.code;
    } catch (const ExceptionSenhaIncorreta&) {
      ADD_FAILURE() << c.code;
    } catch (const ExceptionCertificadoZEQ& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // 0 stands for the thread's last error.
  certstore::setLastError(0x8010006B);
  // 0x8010006B, read back as the last error, maps to a wrong PIN even with raiseOther false.
  EXPECT_THROW(VerificarErroPIN(0, false), ExceptionSenhaIncorreta);
  certstore::setLastError(0);
  // A last error of 0 is no error, so nothing is thrown even with raiseOther set.
  EXPECT_NO_THROW(VerificarErroPIN(0, true));
}

// Dates are day counts from the zero day, so the first of January 1900 is 2, and formatDate drops
// the time fraction. parseDate needs a two-digit day and month, a four-digit year other than 0000
// and a real calendar day: 1900 is not a leap year and 2000 is.
TEST(DateTime, DaysSince18991230) {
  EXPECT_EQ(*parseDate("30/12/1899"), 0);
  EXPECT_EQ(*parseDate("01/01/1900"), 2);
  EXPECT_EQ(*parseDate("01/01/2000"), 36526);
  EXPECT_EQ(formatDate(36526.99), "01/01/2000");
  EXPECT_EQ(formatDate(0), "30/12/1899");
  for (const char* bad :
       {"31/02/2000", "29/02/1900", "00/01/2000", "1a/01/2000", "01/13/2000", "01/01/0000", "1/1/2000"})
    EXPECT_FALSE(parseDate(bad)) << bad;
  EXPECT_TRUE(parseDate("29/02/2000"));
}

}  // namespace
}  // namespace zuzudid::certificates
