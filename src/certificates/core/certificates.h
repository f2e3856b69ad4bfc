#pragma once
// The certificate core: what the rest of the server uses of certificates.
//  - certificate_errors.h: TTipoCertificado, TStoreLocation, TSSLDgst, TSSLHashOutput and the
//    exceptions ExceptionCertificadoZEQ, ExceptionCertificadoNaoEncontrado,
//    ExceptionPFXNaoEncontrado, ExceptionA3NaoPlugado, ExceptionSenhaIncorreta.
//  - certificate_record.h: TDadosCertificado and its JSON form.
//  - certificate_readers.h: the values of a certificate (serial, names, document, validity,
//    DER, key kind) and GetCodigoErro.
//  - certificate_manager.h: TGestaoCertificados (loading, lists, CalcHash), ConverterParaHexa.
//  - pin_handling.h: DefinirPINCertificado, VerificarErroPIN.
//  - pfx_import.h: PFX loading and the process-wide ListaStoresPFX / SeriesA3Verificados.
//  - certificate_log.h: GravarLogCertificados, LogCertificadosAtivo.
//  - password_codec.h: CriptografarSenha.
//  - date_time.h: the date-time forms these use (Base64 is text/base64.h).
#include "certificates/core/certificate_errors.h"
#include "certificates/core/certificate_log.h"
#include "certificates/core/certificate_manager.h"
#include "certificates/core/certificate_readers.h"
#include "certificates/core/certificate_record.h"
#include "certificates/core/date_time.h"
#include "certificates/core/password_codec.h"
#include "certificates/core/pfx_import.h"
#include "certificates/core/pin_handling.h"
