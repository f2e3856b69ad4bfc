/*
 * Checks the certificate reader functions against the test PKI's certificates, and against
 * certificates built in the test for shapes the PKI lacks. Each PKI case reads the serial,
 * subject, issuer and document number from one certificate. It then feeds the names into a
 * TDadosCertificado record to check the derived holder name, short subject and issuing authority,
 * and compares the Base64 DER with the certificate file. The other tests cover a null context, the
 * expiry as local time, which other name supplies the document, the CPF date shift, an undecodable
 * alternative name, a key-less certificate and the text of error codes.
 */
#include "certificates/core/certificate_readers.h"
#include "common/test_common.h"
#include "fixtures.h"
#include "text/base64.h"

#include <gtest/gtest.h>

namespace zuzudid::certificates {
namespace {

using testing::makeCertificate;
using testing::pkiCertificate;

// Subject prefix shared by most PKI cases; each case appends its own OU and CN pieces after it.
constexpr const char* kRfb =
    "C=BR, O=ICP-Brasil, S=SP, L=Sao Paulo, OU=Secretaria da Receita Federal do Brasil - RFB, ";
// Every PKI certificate in the loop has this issuer, so its CN is also the expected Certificadora.
constexpr const char* kIssuer =
    "C=BR, O=ICP-Brasil, OU=Secretaria da Receita Federal do Brasil - RFB, CN=AC TESTE RFB v5";

// Expected readings for one PKI certificate. documento is empty where the certificate carries no
// document in an other name, and resumido then equals the bare CN.
struct PkiCase {
  const char* name;
  std::string serial;
  std::string subject;
  std::string razaoSocial;
  std::string resumido;
  std::string documento;
};

TEST(CertificateReaders, ReadTheTestPki) {
  const std::string rfb = kRfb;
  // serial-00 expects the leading 00 byte kept, giving a serial of 34 hex digits. sem-virgula has
  // a CN-only subject, and acentos checks that non-ASCII letters come back as unchanged UTF-8.
  const PkiCase cases[] = {
      {"ecnpj", "41C2A0B1D3E4F501",
       rfb + "OU=RFB e-CNPJ A1, OU=Certificado PJ A1, CN=EMPRESA EXEMPLO LTDA:12345678000195", "EMPRESA EXEMPLO LTDA",
       "EMPRESA EXEMPLO LTDA:12345678000195", "12345678000195"},
      {"ecnpj-printable", "41C2A0B1D3E4F502", rfb + "OU=RFB e-CNPJ A1, CN=OUTRA EMPRESA SA:11222333000181",
       "OUTRA EMPRESA SA", "OUTRA EMPRESA SA:11222333000181", "11222333000181"},
      {"ecpf", "41C2A0B1D3E4F503", rfb + "OU=RFB e-CPF A1, CN=FULANO DE TAL:12345678909", "FULANO DE TAL",
       "FULANO DE TAL:12345678909", "12345678909"},
      {"expirado", "41C2A0B1D3E4F504", rfb + "OU=RFB e-CNPJ A1, CN=EMPRESA VENCIDA LTDA:98765432000198",
       "EMPRESA VENCIDA LTDA", "EMPRESA VENCIDA LTDA:98765432000198", "98765432000198"},
      {"sem-othername", "41C2A0B1D3E4F505", rfb + "OU=Certificado A1, CN=SEM OUTRO NOME LTDA", "SEM OUTRO NOME LTDA",
       "SEM OUTRO NOME LTDA", ""},
      {"sem-san", "41C2A0B1D3E4F506", rfb + "OU=Certificado A1, CN=SEM SAN LTDA", "SEM SAN LTDA", "SEM SAN LTDA", ""},
      {"serial-00", "008F1E2D3C4B5A69788796A5B4C3D2E1F0",
       rfb + "OU=RFB e-CNPJ A1, CN=EMPRESA SERIAL ALTO LTDA:45678901000175", "EMPRESA SERIAL ALTO LTDA",
       "EMPRESA SERIAL ALTO LTDA:45678901000175", "45678901000175"},
      {"sem-virgula", "41C2A0B1D3E4F507", "CN=EMPRESA UNICA LTDA:33444555000181", "EMPRESA UNICA LTDA",
       "EMPRESA UNICA LTDA:33444555000181", "33444555000181"},
      {"acentos", "41C2A0B1D3E4F508",
       "C=BR, O=ICP-Brasil, S=RJ, L=São João de Meriti, OU=RFB e-CPF A1, CN=JOSÉ DA CONCEIÇÃO:52998224725",
       "JOSÉ DA CONCEIÇÃO", "JOSÉ DA CONCEIÇÃO:52998224725", "52998224725"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertContext context = pkiCertificate(c.name);
    EXPECT_EQ(GetNumeroSerie(context), c.serial);
    EXPECT_EQ(GetSubjectName(context), c.subject);
    EXPECT_EQ(GetIssuerName(context), kIssuer);
    EXPECT_EQ(GetDocumento(context), c.documento);

    // The record derives RazaoSocial, SubjectNameResumido and Certificadora when the names are
    // set, so the two setters are all this check needs.
    TDadosCertificado record;
    record.setSubjectName(GetSubjectName(context));
    record.setIssuerName(GetIssuerName(context));
    EXPECT_EQ(record.RazaoSocial(), c.razaoSocial);
    EXPECT_EQ(record.SubjectNameResumido(), c.resumido);
    EXPECT_EQ(record.Certificadora(), "AC TESTE RFB v5");
    // The store objects' reversed form (CN first) yields the same holder and CN.
    std::string reversed = context->subjectName(certstore::NameForm::X500Reversed);
    // rfind with position 0 matches only at the start, so a result of 0 means the reversed form
    // begins with CN=.
    EXPECT_EQ(reversed.rfind("CN=", 0), 0u) << reversed;
    EXPECT_EQ(TDadosCertificado::ExtrairRazaoSocial(reversed), c.razaoSocial);
    EXPECT_EQ(TDadosCertificado::ExtrairCN(reversed), c.resumido);

    // The DER in Base64 is the certificate itself.
    std::string der = testing::readFile(testing::testPki() / (std::string(c.name) + ".crt.der"));
    EXPECT_EQ(GetDERBase64(context), text::base64Encode(der));
  }
}

TEST(CertificateReaders, NullContextGivesEmptyValues) {
  // A default CertContext holds no certificate: each string reader answers empty and the expiry
  // answers 0, while the key check throws as if no token were plugged in.
  CertContext none;
  EXPECT_EQ(GetNumeroSerie(none), "");
  EXPECT_EQ(GetSubjectName(none), "");
  EXPECT_EQ(GetIssuerName(none), "");
  EXPECT_EQ(GetDocumento(none), "");
  EXPECT_EQ(GetDERBase64(none), "");
  EXPECT_EQ(GetDataVencimento(none), 0);
  EXPECT_THROW(IsHardwareKey(none), ExceptionA3NaoPlugado);
}

TEST(CertificateReaders, DataVencIsLocalTime) {
  // GetDataVencimento gives a day count whose fraction is the local time of day, so in this zone
  // the expiry lands on the previous day plus 21/24 = 0.875.
  const testcommon::ScopedTimeZone zone("America/Sao_Paulo");
  // The expired certificate ends 2021-01-01 00:00:00 UTC: 21:00 of the day before in Sao Paulo.
  EXPECT_DOUBLE_EQ(GetDataVencimento(pkiCertificate("expirado")), *parseDate("31/12/2020") + 21.0 / 24.0);
}

TEST(CertificateReaders, CnpjBeforeCpf) {
  // CPF other-name value: an 8-digit birth date, the 11-digit CPF, an 11-digit NIS, a 15-digit RG
  // and the issuing body, 50 characters in all.
  const std::string cpfValue =
      "15031980"
      "12345678909"
      "00000000000"
      "000000001234567"
      "SSPSP";
  // Order in the certificate does not matter: the CNPJ wins.
  EXPECT_EQ(
      GetDocumento(makeCertificate("AMBOS:1", {{"2.16.76.1.3.1", cpfValue}, {"2.16.76.1.3.3", "12345678000195"}})),
      "12345678000195");
  // An empty CNPJ value falls back to the CPF.
  EXPECT_EQ(GetDocumento(makeCertificate("VAZIO:1", {{"2.16.76.1.3.3", ""}, {"2.16.76.1.3.1", cpfValue}})),
            "12345678909");
  // A CNPJ longer than 14 characters is cut; blanks around it are dropped first.
  EXPECT_EQ(GetDocumento(makeCertificate("LONGO:1", {{"2.16.76.1.3.3", "  12345678000195999"}})), "12345678000195");
  // The e-CNPJ responsible person's data (2.16.76.1.3.4) is no CPF of the holder.
  EXPECT_EQ(GetDocumento(makeCertificate("PJ:1", {{"2.16.76.1.3.4", cpfValue}})), "");
}

TEST(CertificateReaders, CpfDateShiftAndDateError) {
  // The first character is not a date, so reading starts one character on: the date is in
  // characters 1 to 8 and the CPF is in the 11 after them.
  EXPECT_EQ(GetDocumento(makeCertificate("DESLOCADO", {{"2.16.76.1.3.1",
                                                        "X15031980"
                                                        "98765432100"}})),
            "98765432100");
  try {
    // Neither offset 0 nor offset 1 gives a date, so the reader throws. The message shows the
    // eight shifted characters put into day/month/year slots.
    GetDocumento(makeCertificate("SEM DATA", {{"2.16.76.1.3.1",
                                               "AB345678"
                                               "98765432100"}}));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "'B3/45/6789' is not a valid date");
  }
}

TEST(CertificateReaders, UndecodableAlternativeName) {
  // A SubjectAltName extension whose bytes cannot be decoded.
  certstore::Extension broken{"2.5.29.17", false, {0x30, 0x05, 0xA0, 0x01}};
  try {
    GetCertExtensionName(broken, "2.5.29.17");
    ADD_FAILURE() << "no error";
  } catch (const ExceptionCertificadoZEQ& e) {
    std::string message = e.what();
    const std::string prefix =
        "Certificado não encontrado. Necessário excluir certificados vencidos e limpar SSL do servidor e terminal ";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix);
    // A carriage return follows the fixed text, and the decoder's detail comes after it.
    EXPECT_NE(message.find('\r'), std::string::npos);
  }
}

TEST(CertificateReaders, KeyKindNeedsAKey) {
  // A certificate read without its key: the key cannot be acquired.
  try {
    // pkiCertificate loads only the DER, so no private key can be acquired and the reader reports
    // an unplugged A3 token.
    IsHardwareKey(pkiCertificate("ecnpj"));
    ADD_FAILURE();
  } catch (const ExceptionA3NaoPlugado& e) {
    EXPECT_STREQ(e.what(), "Certificado A3 não está conectado ao computador");
  }
}

TEST(CertificateReaders, GetCodigoErro) {
  // GetCodigoErro prints the code as an unsigned decimal, so 0x8010006B becomes 2148532331.
  EXPECT_EQ(GetCodigoErro(0x8010006B), "2148532331");
  // A code of 0 makes GetCodigoErro read the thread's last error, which is set here through
  // certstore.
  certstore::setLastError(5);
  EXPECT_EQ(GetCodigoErro(0), "5");
}

}  // namespace
}  // namespace zuzudid::certificates
