#pragma once
// Enumerations and exception classes shared by the whole certificate subsystem.
#include <stdexcept>
#include <string>

#include "support/errors.h"

namespace zuzudid::certificates {

enum class TTipoCertificado { tpcDesconhecido, tpcA1, tpcA3, tpcPFX };

enum class TStoreLocation { slMemory, slLocalMachine, slCurrentUser, slActiveDirectory, slSmartCard };

// Digest choices of CalcHash. dgstRMD160 is declared but not supported.
enum class TSSLDgst { dgstMD2, dgstMD4, dgstMD5, dgstRMD160, dgstSHA, dgstSHA1, dgstSHA256, dgstSHA512 };

// Result form of CalcHash.
enum class TSSLHashOutput { outHexa, outBase64, outBinary };

// Each exception carries only its message text (UTF-8). The class names travel to the clients.
class ExceptionCertificadoZEQ : public support::NamedError {
 public:
  using support::NamedError::NamedError;
  const char* className() const noexcept override { return "ExceptionCertificadoZEQ"; }
};
class ExceptionCertificadoNaoEncontrado : public ExceptionCertificadoZEQ {
 public:
  using ExceptionCertificadoZEQ::ExceptionCertificadoZEQ;
  const char* className() const noexcept override { return "ExceptionCertificadoNaoEncontrado"; }
};
class ExceptionPFXNaoEncontrado : public ExceptionCertificadoZEQ {
 public:
  using ExceptionCertificadoZEQ::ExceptionCertificadoZEQ;
  const char* className() const noexcept override { return "ExceptionPFXNaoEncontrado"; }
};
class ExceptionA3NaoPlugado : public ExceptionCertificadoZEQ {
 public:
  using ExceptionCertificadoZEQ::ExceptionCertificadoZEQ;
  const char* className() const noexcept override { return "ExceptionA3NaoPlugado"; }
};
class ExceptionSenhaIncorreta : public ExceptionCertificadoZEQ {
 public:
  using ExceptionCertificadoZEQ::ExceptionCertificadoZEQ;
  const char* className() const noexcept override { return "ExceptionSenhaIncorreta"; }
};

// Name of an enumeration value as messages and logs spell it ("dgstRMD160", "tpcA3", ...).
const char* enumName(TSSLDgst value);
const char* enumName(TTipoCertificado value);
const char* enumName(TStoreLocation value);

}  // namespace zuzudid::certificates
