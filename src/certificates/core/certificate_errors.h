#pragma once
// Enumerations and exception classes shared by the whole certificate subsystem.
#include <stdexcept>
#include <string>

namespace zuzudid::certificates {

enum class TTipoCertificado { tpcDesconhecido, tpcA1, tpcA3, tpcPFX };

enum class TStoreLocation { slMemory, slLocalMachine, slCurrentUser, slActiveDirectory, slSmartCard };

// Digest choices of CalcHash. dgstRMD160 is declared but not supported.
enum class TSSLDgst { dgstMD2, dgstMD4, dgstMD5, dgstRMD160, dgstSHA, dgstSHA1, dgstSHA256, dgstSHA512 };

// Result form of CalcHash.
enum class TSSLHashOutput { outHexa, outBase64, outBinary };

// Each exception carries only its message text (UTF-8). The class names travel to the clients.
class ExceptionCertificadoZEQ : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class ExceptionCertificadoNaoEncontrado : public ExceptionCertificadoZEQ {
 public:
  using ExceptionCertificadoZEQ::ExceptionCertificadoZEQ;
};
class ExceptionPFXNaoEncontrado : public ExceptionCertificadoZEQ {
 public:
  using ExceptionCertificadoZEQ::ExceptionCertificadoZEQ;
};
class ExceptionA3NaoPlugado : public ExceptionCertificadoZEQ {
 public:
  using ExceptionCertificadoZEQ::ExceptionCertificadoZEQ;
};
class ExceptionSenhaIncorreta : public ExceptionCertificadoZEQ {
 public:
  using ExceptionCertificadoZEQ::ExceptionCertificadoZEQ;
};

// Name of an enumeration value as messages and logs spell it ("dgstRMD160", "tpcA3", ...).
const char* enumName(TSSLDgst value);
const char* enumName(TTipoCertificado value);
const char* enumName(TStoreLocation value);

// Class name of a certificate exception ("ExceptionSenhaIncorreta", ...); "Exception" for others.
std::string exceptionClassName(const std::exception& e);

} // namespace zuzudid::certificates
