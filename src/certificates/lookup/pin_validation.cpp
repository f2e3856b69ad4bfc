// The PIN check of A3 certificates and the translation of its failure texts.
#include <openssl/crypto.h>

#include "certificates/core/password_codec.h"
#include "certificates/lookup/lookup.h"
#include "certificates/store/system_errors.h"
#include "text/text.h"

namespace zuzudid::certificates {

namespace {

struct Translation {
  std::string_view codeText;
  std::string_view message;
};

// TraducoesMensagemErro, searched in order.
constexpr Translation kTraducoesMensagemErro[] = {
    {"80090020", "Você deve estar logado na conta correta do Windows e com o certificado conectado na máquina."},
};

// Wipes a secret when it goes out of scope.
struct Wiped {
  std::string value;
  ~Wiped() {
    if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
  }
};

std::string messageFor(std::uint32_t code) {
  if (code == certstore::winerr::kScardWrongChv) return std::string(kMensagemSenhaIncorreta);
  if (code == certstore::winerr::kScardChvBlocked) return std::string(kMensagemSenhaBloqueada);
  return TraduzirMensagemErro(std::string(kMensagemFalhaDefinirPIN) + certstore::hexCode(code) + " - " +
                              certstore::systemErrorText(code));
}

}  // namespace

std::string TraduzirMensagemErro(std::string_view message) {
  for (const Translation& row : kTraducoesMensagemErro)
    if (message.find(row.codeText) != std::string_view::npos) return std::string(row.message);
  return std::string(message);
}

bool ValidarSenhaCertificadoA3(std::string_view prSerialCertificado, std::string_view prSenhaCertificado,
                               std::string& prMensagemErro) {
  prMensagemErro.clear();
  // The PIN travels as the clients' single-byte text would have carried it: a character
  // outside Windows-1252 reaches the token as "?".
  Wiped password{CriptografarSenha(prSenhaCertificado, false)};
  Wiped ansi{text::utf8ToAnsi(password.value)};
  Wiped pin{text::ansiToUtf8(ansi.value)};

  PersonalStore store = AbrirStoreCAPICOM(certstore::StoreLocation::CurrentUser, StoreOpenMode::MaximumAllowed);
  for (const certstore::CertificatePtr& certificate : store.certificates()) {
    std::optional<certstore::KeyInfo> key = privateKeyOf(*certificate);
    if (!key || !key->hardware) continue;
    if (certificate->serialNumber() != prSerialCertificado) continue;
    // Opening the key's token and giving it the PIN are one step here (C_OpenSession and
    // C_Login); an empty PIN reaches the token as no data at all.
    std::uint32_t code = certstore::loginToken(*certificate, pin.value);
    if (code == certstore::winerr::kSuccess) return true;
    prMensagemErro = messageFor(code);
    return false;
  }
  return false;
}

}  // namespace zuzudid::certificates
