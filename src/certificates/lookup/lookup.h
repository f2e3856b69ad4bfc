#pragma once
// Certificate list, lookup by name and A3 PIN validation: what the remote methods answer about
// the certificates installed on the server.
//
//  - GetListaCertificados: one list line per certificate of the machine store, then of the
//    current-user store (only those carrying a CNPJ), each serial number once.
//  - GetInfoCertificado / GetInfoPrimeiroCertificado: the info line of the certificate whose
//    subject contains a name (last / first match of the machine store, else the first of the
//    user store).
//  - GetCNPJCertificado / GetCNPJouCPFCertificado: the holder's digits, read from the
//    alternative name's multi-line text.
//  - ValidarSenhaCertificadoA3 / TraduzirMensagemErro: gives a PIN to an A3 certificate's token
//    and says what the token answered.
//
// List line:  name;serial;hardware;DD<sep>MM<sep>YYYY;Local Machine Store|User Store
// Info line:  document;name;serial;YYYYMMDD;hardware;container;provider;providerType;machine|user
//
// Every routine opens its own store objects (store_object.h); a store layer that cannot start
// raises StoreRegistrationError with the registration message. Texts are UTF-8.
#include <string>
#include <string_view>
#include <vector>

#include "certificates/core/certificate_log.h"
#include "certificates/lookup/store_object.h"
#include "certificates/store/certstore.h"

namespace zuzudid::certificates {

// The list lines, machine store first, each store in its order. Log lines go to the
// certificate log (the executable's one unless a log is given).
std::vector<std::string> GetListaCertificados();
std::vector<std::string> GetListaCertificados(const CertificateLog& log);

// The info line of the last matching certificate of the machine store, else of the first
// matching one of the current-user store; "" when none matches or prNome is empty. A
// certificate matches when prNome occurs in its subject name (store form, "CN=... , C=BR"),
// letter case counting.
std::string GetInfoCertificado(std::string_view prNome);
// The same with the first match of the machine store.
std::string GetInfoPrimeiroCertificado(std::string_view prNome);

// CNPJ digits of the certificate's alternative name ("" when none).
std::string GetCNPJCertificado(const certstore::Certificate& certificate);
// CNPJ digits, else CPF digits, else "".
std::string GetCNPJouCPFCertificado(const certstore::Certificate& certificate);

// Gives the password (encoded as CriptografarSenha encodes it) to the token of the A3
// certificate of the current-user store whose serial number is exactly prSerialCertificado.
// True only when the token accepted it. prMensagemErro: "" when accepted or when no such A3
// certificate exists; "Senha informada está incorreta"; the blocked message; or the translated
// failure text. A password that cannot be decoded raises ExceptionCertificadoZEQ.
bool ValidarSenhaCertificadoA3(std::string_view prSerialCertificado, std::string_view prSenhaCertificado,
                               std::string& prMensagemErro);

// The replacement message of the first known code text found in the message; else the message.
std::string TraduzirMensagemErro(std::string_view message);

// Messages of the PIN check.
inline constexpr std::string_view kMensagemSenhaIncorreta = "Senha informada está incorreta";
inline constexpr std::string_view kMensagemSenhaBloqueada =
    "O certificado A3 está bloqueado pois o número máximo de tentativas de validar a senha foi atingido";
inline constexpr std::string_view kMensagemFalhaDefinirPIN = "Falha ao Definir PIN no certificado A3. Erro: ";

}  // namespace zuzudid::certificates
