/*
 * Turns each value of the three certificate enumerations into the exact spelling of its
 * enumerator, for messages and log lines; every switch covers every enumerator, so a listed value
 * never reaches the fallback.
 */
#include "certificates/core/certificate_errors.h"

namespace zuzudid::certificates {

const char* enumName(TSSLDgst value) {
  switch (value) {
    case TSSLDgst::dgstMD2:
      return "dgstMD2";
    case TSSLDgst::dgstMD4:
      return "dgstMD4";
    case TSSLDgst::dgstMD5:
      return "dgstMD5";
    case TSSLDgst::dgstRMD160:
      return "dgstRMD160";
    case TSSLDgst::dgstSHA:
      return "dgstSHA";
    case TSSLDgst::dgstSHA1:
      return "dgstSHA1";
    case TSSLDgst::dgstSHA256:
      return "dgstSHA256";
    case TSSLDgst::dgstSHA512:
      return "dgstSHA512";
  }
  // Reached only by a value cast from an integer outside the enumeration, which yields an empty
  // name; the other two functions end the same way.
  return "";
}

const char* enumName(TTipoCertificado value) {
  switch (value) {
    case TTipoCertificado::tpcDesconhecido:
      return "tpcDesconhecido";
    case TTipoCertificado::tpcA1:
      return "tpcA1";
    case TTipoCertificado::tpcA3:
      return "tpcA3";
    case TTipoCertificado::tpcPFX:
      return "tpcPFX";
  }
  return "";
}

const char* enumName(TStoreLocation value) {
  switch (value) {
    case TStoreLocation::slMemory:
      return "slMemory";
    case TStoreLocation::slLocalMachine:
      return "slLocalMachine";
    case TStoreLocation::slCurrentUser:
      return "slCurrentUser";
    case TStoreLocation::slActiveDirectory:
      return "slActiveDirectory";
    case TStoreLocation::slSmartCard:
      return "slSmartCard";
  }
  return "";
}

}  // namespace zuzudid::certificates
