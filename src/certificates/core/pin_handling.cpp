#include "certificates/core/pin_handling.h"

#include "certificates/core/certificate_readers.h"
#include "text/text.h"

#include <openssl/crypto.h>

namespace zuzudid::certificates {

namespace {

const char* suffixOf(std::uint32_t code) {
  switch (code) {
    case 170:
      return " ERROR_BUSY";
    case 6:
      return " ERROR_INVALID_HANDLE";
    case 87:
      return " ERROR_INVALID_PARAMETER";
    case 0x80090009:
      return " NTE_BAD_FLAGS";
    case 0x8009000A:
      return " NTE_BAD_TYPE";
    case 0x80090001:
      return " NTE_BAD_UID";
    case 0x80090020:
      return " NTE_FAIL";
    default:
      return "";
  }
}

}  // namespace

void VerificarErroPIN(std::uint32_t code, bool raiseOther) {
  if (code == 0) code = certstore::lastError();
  if (code == certstore::winerr::kSuccess || code == certstore::winerr::kFileNotFound ||
      code == certstore::winerr::kNoToken)
    return;
  if (code == certstore::winerr::kScardWrongChv)
    throw ExceptionSenhaIncorreta("O cartão não pode ser acessado porque o PIN errado foi apresentado.");
  if (code == certstore::winerr::kScardChvBlocked)
    throw ExceptionSenhaIncorreta(
        "O cartão não pode ser acessado porque o número máximo de tentativas de entrada de PIN foi atingido");
  if (raiseOther)
    throw ExceptionCertificadoZEQ("Falha ao Definir PIN do Certificado. Erro: " + GetCodigoErro(code) + suffixOf(code));
}

void DefinirPINCertificado(const CertContext& context, std::string_view pin) {
  // Acquiring the key: a certificate without one, or whose token is gone, is "not connected".
  if (!IsHardwareKey(context)) return;  // a software key takes no PIN
  // The PIN reaches the token as the clients' single-byte text would have carried it.
  std::string ansiPin = text::utf8ToAnsi(pin);
  std::string tokenPin = text::ansiToUtf8(ansiPin);
  std::uint32_t status = certstore::loginToken(*context, tokenPin);
  OPENSSL_cleanse(ansiPin.data(), ansiPin.size());
  OPENSSL_cleanse(tokenPin.data(), tokenPin.size());
  // An accepted PIN is success whatever an earlier failure left as the thread's last error.
  if (status == 0) return;
  VerificarErroPIN(status, true);
}

}  // namespace zuzudid::certificates
