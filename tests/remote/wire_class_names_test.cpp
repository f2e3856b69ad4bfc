// Every failure that can leave a remote method, and the class name its error answer carries.
// Clients decide on these names, so each one is pinned here.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "certificates/core/certificate_errors.h"
#include "certificates/lookup/store_object.h"
#include "certificates/store/certstore.h"
#include "certstore/testtoken.h"
#include "common/test_common.h"
#include "datasnap/errors.h"
#include "envelope/errors.h"
#include "pdf/litepdf_binding.h"
#include "pdf/mpdf_signer.h"
#include "remote/errors.h"
#include "support/errors.h"
#include "support/ini_file.h"

namespace zuzudid {
namespace {

// Holds one case of the table: label names the generated test, raise throws the failure, and
// className and code are what datasnap::wireClassName and datasnap::wireErrorCode must report for
// it.
struct WireName {
  const char* label;
  std::function<void()> raise;
  const char* className;
  int code;
};

// Each WireName in the table below runs as its own test case.
class WireClassNames : public testing::TestWithParam<WireName> {};

// The case must throw something derived from std::exception, because only that is caught and
// compared. A throw of any other type escapes the catch, and gtest then fails the test.
TEST_P(WireClassNames, ErrorAnswerNamesTheClass) {
  const WireName& c = GetParam();
  try {
    c.raise();
    // This is reached only when raise returns normally, and it ends the test body.
    FAIL() << "nothing raised";
  } catch (const std::exception& e) {
    EXPECT_EQ(datasnap::wireClassName(e), c.className);
    EXPECT_EQ(datasnap::wireErrorCode(e), c.code);
  }
}

// The last lambda turns each label into the test name, so gtest requires every label to be unique
// and made only of letters, digits and underscores. Only RemoteException carries its own class and
// code through (EQualquer, 7); every other row expects code 5. Several C++ types share one wire
// name: both store errors give EOSError, the expired certificate gives TLitePDFException, and four
// unrelated types give the plain Exception.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, WireClassNames,
    testing::Values(
        WireName{"CertificadoZEQ", [] { throw certificates::ExceptionCertificadoZEQ("x"); }, "ExceptionCertificadoZEQ",
                 5},
        WireName{"CertificadoNaoEncontrado", [] { throw certificates::ExceptionCertificadoNaoEncontrado("x"); },
                 "ExceptionCertificadoNaoEncontrado", 5},
        WireName{"PFXNaoEncontrado", [] { throw certificates::ExceptionPFXNaoEncontrado("x"); },
                 "ExceptionPFXNaoEncontrado", 5},
        WireName{"A3NaoPlugado", [] { throw certificates::ExceptionA3NaoPlugado("x"); }, "ExceptionA3NaoPlugado", 5},
        WireName{"SenhaIncorreta", [] { throw certificates::ExceptionSenhaIncorreta("x"); }, "ExceptionSenhaIncorreta",
                 5},
        WireName{"LitePDF", [] { throw pdf::TLitePDFException(86, "x"); }, "TLitePDFException", 5},
        // Clients handle it as the signing failure it is; only the audit and metrics tell it apart.
        WireName{"CertificadoForaDaValidade",
                 [] {
                   // The expired certificate is read as DER from the test certificate folder and
                   // parsed. The exception is then built from it and the current time.
                   const std::string der = testcommon::readFile(testsupport::testCertsFolder() / "expirado.crt.der");
                   throw pdf::ECertificadoForaDaValidade(
                       certstore::Certificate::fromDer(
                           certstore::ByteView(reinterpret_cast<const std::uint8_t*>(der.data()), der.size())),
                       std::time(nullptr));
                 },
                 "TLitePDFException", 5},
        WireName{"ConvertError", [] { throw remote::EConvertError("x"); }, "EConvertError", 5},
        WireName{"FCreateError", [] { throw remote::EFCreateError("x"); }, "EFCreateError", 5},
        WireName{"TentativasSenhaExcedidas", [] { throw remote::ETentativasSenhaExcedidas("x"); },
                 "ETentativasSenhaExcedidas", 5},
        WireName{"FOpenError", [] { throw EFOpenError("x"); }, "EFOpenError", 5},
        WireName{"ZipException", [] { throw EZipException("x"); }, "EZipException", 5},
        WireName{"IniFileException", [] { throw support::EIniFileException("x"); }, "EIniFileException", 5},
        WireName{"StoreError", [] { throw certstore::StoreError(5, "x"); }, "EOSError", 5},
        WireName{"StoreUnavailable", [] { throw certstore::StoreUnavailableError(5, "x"); }, "EOSError", 5},
        WireName{"OutOfMemory", [] { throw std::bad_alloc(); }, "EOutOfMemory", 5},
        WireName{"RemoteException", [] { throw datasnap::RemoteException("EQualquer", "x", 7); }, "EQualquer", 7},
        // General failures travel as the plain class, whatever their C++ type.
        WireName{"LinhaCertificado", [] { throw remote::ELinhaCertificado("x"); }, "Exception", 5},
        WireName{"StoreRegistration", [] { throw certificates::StoreRegistrationError("x"); }, "Exception", 5},
        WireName{"GeneralError", [] { throw support::GeneralError("x"); }, "Exception", 5},
        WireName{"RuntimeError", [] { throw std::runtime_error("x"); }, "Exception", 5}),
    [](const testing::TestParamInfo<WireName>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zuzudid
