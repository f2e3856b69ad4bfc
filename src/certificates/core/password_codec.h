#pragma once
// Codec of the passwords that clients send in certificate lines and PIN checks: Base64 of the
// RC4 ciphertext of the password's Windows-1252 bytes. The RC4 key is the first 16 bytes of the
// SHA-1 digest of the first 7 bytes of the key text's UTF-16LE form (the first three characters
// and the low byte of the fourth), as the clients derive it; the key text is the PASSWORD_KEY
// setting.
#include <array>
#include <string>
#include <string_view>

namespace zuzudid::certificates {

// prCriptografar false: prTexto is an encoded password; returns the password (UTF-8).
// prCriptografar true: prTexto is a password (UTF-8); returns its encoded form.
// Characters outside Windows-1252 do not survive (they become "?").
// Decoding text that is not Base64 raises ExceptionCertificadoZEQ; the message does not
// repeat the text. The key text comes from the process's settings.
std::string CriptografarSenha(std::string_view prTexto, bool prCriptografar);

// The same with an explicit key text (UTF-8). A key text shorter than 4 characters cannot give
// the 7 bytes the key is made from: std::invalid_argument.
std::string CriptografarSenha(std::string_view prTexto, bool prCriptografar, std::string_view keyText);

// The 16-byte RC4 key derived from a key text.
std::array<unsigned char, 16> passwordCodecKey(std::string_view keyText);

}  // namespace zuzudid::certificates
