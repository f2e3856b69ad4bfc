#pragma once
// PINs of hardware (A3) keys: handing a PIN to the key's token, and turning the token's answer
// into the certificate exceptions.
#include <cstdint>
#include <string_view>

#include "certificates/core/certificate_record.h"

namespace zuzudid::certificates {

// Gives the PIN (UTF-8; passed as its Windows-1252 form, as the clients type it) to the token
// that holds the certificate's key. A software key takes no PIN: nothing is done. No key, or a
// token that is not there: ExceptionA3NaoPlugado. Wrong or blocked PIN: ExceptionSenhaIncorreta.
// Any other refusal: ExceptionCertificadoZEQ "Falha ao Definir PIN do Certificado. Erro: ...".
void DefinirPINCertificado(const CertContext& context, std::string_view pin);

// Raises for a refused PIN: 0x8010006B (wrong) and 0x8010006C (blocked) always as
// ExceptionSenhaIncorreta; other codes as ExceptionCertificadoZEQ when raiseOther. A code of 0
// stands for the thread's last error; 0, 2 (ERROR_FILE_NOT_FOUND) and 1008 (ERROR_NO_TOKEN)
// count as success.
void VerificarErroPIN(std::uint32_t code, bool raiseOther);

}  // namespace zuzudid::certificates
