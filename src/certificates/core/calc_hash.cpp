// CalcHash: digest of a stream and, on request, its signature with the manager's key.
#include "certificates/core/certificate_manager.h"
#include "certificates/core/certificate_readers.h"
#include "support/openssl_ptr.h"
#include "text/base64.h"
#include "text/hex.h"
#include "text/text.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace zuzudid::certificates {

namespace {

constexpr std::size_t kBlockSize = 32768;

// Name used to fetch the digest from OpenSSL. dgstSHA and dgstSHA1 both give SHA1. dgstRMD160
// gives null, which CalcHash reports as unsupported.
const char* opensslName(TSSLDgst digest) {
  switch (digest) {
    case TSSLDgst::dgstMD2:
      return "MD2";
    case TSSLDgst::dgstMD4:
      return "MD4";
    case TSSLDgst::dgstMD5:
      return "MD5";
    case TSSLDgst::dgstSHA:
    case TSSLDgst::dgstSHA1:
      return "SHA1";
    case TSSLDgst::dgstSHA256:
      return "SHA256";
    case TSSLDgst::dgstSHA512:
      return "SHA512";
    case TSSLDgst::dgstRMD160:
      break;
  }
  return nullptr;
}

// Algorithm handed to the store when signing outside the CNG path. SHA, SHA1 and any value not
// listed fall to the default SHA1.
certstore::DigestAlgorithm storeAlgorithm(TSSLDgst digest) {
  switch (digest) {
    case TSSLDgst::dgstMD2:
      return certstore::DigestAlgorithm::MD2;
    case TSSLDgst::dgstMD4:
      return certstore::DigestAlgorithm::MD4;
    case TSSLDgst::dgstMD5:
      return certstore::DigestAlgorithm::MD5;
    case TSSLDgst::dgstSHA256:
      return certstore::DigestAlgorithm::SHA256;
    case TSSLDgst::dgstSHA512:
      return certstore::DigestAlgorithm::SHA512;
    default:
      return certstore::DigestAlgorithm::SHA1;
  }
}

// Formats the status as eight uppercase hex digits, zero-filled, so 255 gives "000000FF".
std::string statusHex(std::uint32_t status) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%.8X", status);
  return buffer;
}

std::string toText(const certstore::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

std::string ConverterParaHexa(std::string_view bytes) { return text::hexEncode(bytes); }

// Signs the given digest bytes with the key through the store. A store error is logged with its
// status in hex, then rethrown as runtime_error carrying the same status.
std::string TGestaoCertificados::AssinarHashCNG(const CertContext& key, const std::string& hash) {
  log("--> [A3/CNG] Iniciando NCryptSignHash");
  // The token signs a SHA-256 DigestInfo whatever digest made the hash, as the clients expect.
  certstore::Bytes signature;
  try {
    signature =
        certstore::signHash(*key, certstore::DigestAlgorithm::SHA256,
                            certstore::ByteView(reinterpret_cast<const std::uint8_t*>(hash.data()), hash.size()));
  } catch (const certstore::StoreError& e) {
    log("--> [A3/CNG] Falha na Assinatura: " + statusHex(e.code()));
    throw std::runtime_error("NCryptSignHash falhou. Status: 0x" + statusHex(e.code()));
  }
  log("--> [A3/CNG] Assinatura gerada com sucesso. Tamanho: " + std::to_string(signature.size()));
  return toText(signature);
}

// Hashes the whole stream from its start and, when Assina is set, replaces the digest with its
// signature. The result is then returned raw, as hex or as Base64, depending on ModoSaida.
std::string TGestaoCertificados::CalcHash(std::istream& AStream, TSSLDgst Digest, TSSLHashOutput ModoSaida,
                                          bool Assina) {
  std::string result;
  log(std::string("Iniciando CalcHash - Assina: ") + (Assina ? "True" : "False"));

  const char* name = opensslName(Digest);
  if (!name) {
    log(std::string("Erro: Digest não suportado, ") + enumName(Digest));
    throw ExceptionCertificadoZEQ(std::string("Digest ") + enumName(Digest) + " não suportado em TGestaoCertificados");
  }

  OSSL_LIB_CTX* library = nullptr;
  try {
    library = certstore::cryptoContext();
  } catch (const std::exception&) {
    throw std::runtime_error("CryptAcquireContext falhou");
  }
  support::OpenSslPtr<EVP_MD> md(EVP_MD_fetch(library, name, nullptr));
  support::OpenSslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!md || !ctx || EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1)
    throw std::runtime_error("CryptCreateHash falhou");

  // Size taken once; the data is hashed block by block from one buffer.
  AStream.clear();
  // The clear() above resets eof or fail bits left by an earlier read, so these seeks work. The
  // size is the end offset; a stream that cannot seek fails the check below.
  AStream.seekg(0, std::ios::end);
  const std::streamoff size = AStream.tellg();
  AStream.seekg(0, std::ios::beg);
  if (size < 0 || !AStream) throw std::runtime_error("CryptHashData falhou");
  std::string buffer(kBlockSize, '\0');
  std::streamoff done = 0;
  while (size - done > 0) {
    // Reads one block or the remainder, whichever is smaller. For example, 70000 bytes are read as
    // 32768, 32768 and 4464.
    AStream.read(buffer.data(), std::streamsize(std::min<std::streamoff>(kBlockSize, size - done)));
    std::streamsize got = AStream.gcount();
    // A stream that ends before its size would otherwise be waited on for ever.
    if (got <= 0) throw std::runtime_error("CryptHashData falhou");
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), std::size_t(got)) != 1)
      throw std::runtime_error("CryptHashData falhou");
    done += got;
  }
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int valueLength = 0;
  if (EVP_DigestFinal_ex(ctx.get(), value, &valueLength) != 1) throw std::runtime_error("CryptGetHashParam falhou");
  // Raw digest bytes, valueLength long, for example 32 for SHA256.
  const std::string hash(reinterpret_cast<const char*>(value), valueLength);
  log("Hash calculado com sucesso. Tamanho: " + std::to_string(hash.size()));

  if (!Assina) {
    result = hash;
  } else {
    log("Iniciando processo de assinatura...");
    // Must run before CertContext() is read, so that FCertificado holds the loaded certificate.
    CarregarCertificado();
    // Acquiring the key: the certificate must still name a context with a reachable key.
    const CertContext key = FCertificado.CertContext();
    bool token = false;
    try {
      // A missing context, a missing private key, or a failure while reading key info all end as
      // the same "Falha ao adquirir chave privada" error.
      if (!key || !key->hasPrivateKey()) throw std::runtime_error("no key");
      token = key->keyInfo().hardware;
    } catch (const std::exception&) {
      throw std::runtime_error("Falha ao adquirir chave privada");
    }
    // Token keys take the CNG branch (key spec CERT_NCRYPT_KEY_SPEC), software keys the
    // CryptoAPI branch with AT_KEYEXCHANGE.
    const std::uint32_t keySpec = token ? 0xFFFFFFFFu : 1u;
    // keySpec is only logged; neither signing branch below receives it.
    log("Chave adquirida. dwKeySpec: " + std::to_string(keySpec) + " (FFFFFFFF = CNG)");

    // Only a hardware key on an A3 certificate takes the CNG path. Software keys, and hardware
    // keys on other certificate types, are signed with the chosen digest's own algorithm.
    if (token && FCertificado.Tipo() == TTipoCertificado::tpcA3) {
      result = AssinarHashCNG(key, hash);
    } else {
      log("--> [A1/CAPI] Entrando no fluxo CAPI.");
      if (token) {
        log("--> [A1/CAPI] Detectado Hardware (A3 Antigo)");
      } else {
        log("--> [A1/CAPI] Detectado Arquivo (PFX)");
        log("--> [A1/CAPI] Chave exportável identificada");
      }
      try {
        certstore::Bytes signature =
            certstore::signHash(*key, storeAlgorithm(Digest),
                                certstore::ByteView(reinterpret_cast<const std::uint8_t*>(hash.data()), hash.size()));
        // The signature comes most significant byte first already; nothing is reversed.
        log("--> [A1/CAPI] Assinatura concluída. Invertendo bytes...");
        result = toText(signature);
      } catch (const certstore::StoreError&) {
        result.clear();  // a failed signature is an empty result
      }
    }
  }

  log("Fim CalcHash. Modo Saída: " + std::to_string(static_cast<int>(ModoSaida)) +
      " Result Len: " + std::to_string(result.size()));
  // Hex and Base64 here come from the text helpers, not from this module's base64Encode.
  switch (ModoSaida) {
    case TSSLHashOutput::outHexa:
      return ConverterParaHexa(result);
    case TSSLHashOutput::outBase64:
      return text::base64Encode(result);
    case TSSLHashOutput::outBinary:
      break;
  }
  return result;
}

std::string TGestaoCertificados::CalcHash(std::string_view BinaryString, TSSLDgst Digest, TSSLHashOutput ModoSaida,
                                          bool Assina) {
  // Copies the bytes into a string stream, so the stream overload can seek over them and hash
  // them.
  std::istringstream stream{std::string(BinaryString)};
  return CalcHash(stream, Digest, ModoSaida, Assina);
}

std::string TGestaoCertificados::CalcHash(const std::vector<std::string>& AStringList, TSSLDgst Digest,
                                          TSSLHashOutput ModoSaida, bool Assina) {
  // Each line is converted with utf8ToAnsi and ends in CR LF, including the last line. Lines "a"
  // and "b" therefore hash as the converted "a", CR LF, the converted "b", CR LF.
  std::string textBytes;
  for (const auto& line : AStringList) {
    textBytes += text::utf8ToAnsi(line);
    textBytes += "\r\n";
  }
  std::istringstream stream{std::move(textBytes)};
  return CalcHash(stream, Digest, ModoSaida, Assina);
}

}  // namespace zuzudid::certificates
