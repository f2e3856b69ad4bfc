/*
 * Tests CriptografarSenha, the reversible password encoding, in both directions. The expected
 * cipher text is rebuilt with the openssl command line. It takes the SHA-1 of the key text's first
 * seven UTF-16LE bytes, uses its first 16 bytes as an RC4 key over the password in Windows-1252,
 * and Base64-encodes the result. Further cases cover empty and very long input, which key bytes
 * count, characters the code page lacks, wrapped and malformed Base64, the default key text and a
 * key text that is too short.
 */
#include "certificates/core/password_codec.h"
#include "certificates/core/certificate_errors.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zuzudid::certificates {
namespace {

using testing::readFile;
using testing::runCommand;
using testing::scratchFolder;
using testing::writeFile;

// Test key text; only its first seven UTF-16LE bytes go into the key.
const std::string kKey = "Zq7#kLm";

// The encoding of a password as the openssl command line computes it, from the key text's
// first seven UTF-16LE bytes written out by hand.
std::string encodeWithOpensslCli(const std::string& keyMaterial, const std::string& passwordAnsi,
                                 const std::string& name) {
  auto folder = scratchFolder(name);
  writeFile(folder / "key.bin", keyMaterial);
  writeFile(folder / "password.bin", passwordAnsi);
  // dgst -r prints the hex digest first, so the first 32 hex digits are the first 16 bytes of the
  // SHA-1.
  std::string sha1 = runCommand("openssl dgst -sha1 -r '" + (folder / "key.bin").string() + "'");
  std::string key = sha1.substr(0, 32);
  // RC4 needs the legacy provider, and the default provider is loaded beside it.
  runCommand("openssl enc -rc4 -provider legacy -provider default -K " + key + " -in '" +
             (folder / "password.bin").string() + "' -out '" + (folder / "cipher.bin").string() + "'");
  runCommand("openssl base64 -A -in '" + (folder / "cipher.bin").string() + "' -out '" +
             (folder / "cipher.b64").string() + "'");
  return readFile(folder / "cipher.b64");
}

TEST(CriptografarSenha, RoundTripsPasswords) {
  for (std::string password : {"1", "1234", "senha com espaço", "çãõ€Œ‰ 0x81?", "a;b;c=\"d\""}) {
    std::string encoded = CriptografarSenha(password, true, kKey);
    EXPECT_NE(encoded, password);
    EXPECT_EQ(CriptografarSenha(encoded, false, kKey), password) << password;
  }
}

TEST(CriptografarSenha, EmptyInBothDirections) {
  EXPECT_EQ(CriptografarSenha("", true, kKey), "");
  EXPECT_EQ(CriptografarSenha("", false, kKey), "");
}

TEST(CriptografarSenha, MatchesOpensslCommandLine) {
  // "Zq7#kLm" in UTF-16LE: Z 00 q 00 7 00 # -> the first seven bytes.
  const std::string material("Z\0q\0007\0#", 7);
  const std::string password = "Senha-Forte 2024! é";
  // 0xE9 is é in Windows-1252: the codec encrypts the code-page bytes, not the UTF-8 ones.
  const std::string passwordAnsi = "Senha-Forte 2024! \xE9";
  std::string expected = encodeWithOpensslCli(material, passwordAnsi, "cli");
  EXPECT_EQ(CriptografarSenha(password, true, kKey), expected);
  EXPECT_EQ(CriptografarSenha(expected, false, kKey), password);
}

TEST(CriptografarSenha, PasswordOverOneMebibyteIsOneKeyStream) {
  std::string password;
  password.reserve(1048576 + 4099);
  // Printable characters run from '!' upward in steps of 7 modulo 90, up to 4099 bytes past one
  // mebibyte. Matching the single openssl run shows that one key stream covers the whole input.
  for (std::size_t i = 0; password.size() < 1048576 + 4099; ++i) password += char('!' + i * 7 % 90);
  std::string encoded = CriptografarSenha(password, true, kKey);
  EXPECT_EQ(encoded, encodeWithOpensslCli(std::string("Z\0q\0007\0#", 7), password, "large"));
  EXPECT_EQ(CriptografarSenha(encoded, false, kKey), password);
}

TEST(CriptografarSenha, OnlyFirstSevenKeyBytesCount) {
  // Same first three characters, same low byte of the fourth ('D' = 0x44, 'ń' = U+0144).
  EXPECT_EQ(passwordCodecKey("ABCDxyz"), passwordCodecKey("ABCńqrs"));
  EXPECT_EQ(CriptografarSenha("1234", true, "ABCDxyz"), CriptografarSenha("1234", true, "ABCńqrs"));
  // A different low byte of the fourth character changes the key.
  EXPECT_NE(passwordCodecKey("ABCDxyz"), passwordCodecKey("ABCExyz"));
  EXPECT_NE(passwordCodecKey("ABCDxyz"), passwordCodecKey("ABDDxyz"));
}

TEST(CriptografarSenha, CharacterOutsideWindows1252DoesNotSurvive) {
  std::string encoded = CriptografarSenha("senhaŁ", true, kKey);
  // Ł has no Windows-1252 byte, so it becomes '?' before encryption.
  EXPECT_EQ(CriptografarSenha(encoded, false, kKey), "senha?");
}

TEST(CriptografarSenha, WrappedBase64IsAccepted) {
  std::string encoded = CriptografarSenha("uma senha bem longa para quebrar a linha", true, kKey);
  // The decoder must skip a CRLF inserted after 20 characters.
  std::string wrapped = encoded.substr(0, 20) + "\r\n" + encoded.substr(20);
  EXPECT_EQ(CriptografarSenha(wrapped, false, kKey), "uma senha bem longa para quebrar a linha");
}

TEST(CriptografarSenha, InvalidBase64IsRejectedWithoutEchoingIt) {
  // The inputs are an invalid character, a lone character, padding inside the text and too much
  // padding. The message never repeats the input.
  for (std::string bad : {"abc*", "A", "AB=C", "ABC==="}) {
    try {
      CriptografarSenha(bad, false, kKey);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ExceptionCertificadoZEQ& e) {
      EXPECT_EQ(std::string(e.what()), "CriptografarSenha: a senha informada não está codificada em Base64.");
    }
  }
}

TEST(CriptografarSenha, DefaultKeyTextIsZuzuDID) {
  // The environment variable replaces the default key text, so this test runs only when it is
  // unset.
  if (std::getenv("ZUZUDID_PASSWORD_KEY")) GTEST_SKIP() << "ZUZUDID_PASSWORD_KEY is set";
  EXPECT_EQ(CriptografarSenha("1234", true), CriptografarSenha("1234", true, "ZuzuDID"));
  EXPECT_EQ(CriptografarSenha(CriptografarSenha("1234", true, "ZuzuDID"), false), "1234");
}

TEST(CriptografarSenha, ShortKeyTextIsAConfigurationError) {
  // abc gives six UTF-16LE bytes, fewer than the seven the key needs.
  EXPECT_THROW(CriptografarSenha("1234", true, "abc"), std::invalid_argument);
}

}  // namespace
}  // namespace zuzudid::certificates
