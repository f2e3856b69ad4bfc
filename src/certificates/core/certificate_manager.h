#pragma once
// TGestaoCertificados: loads one certificate into a TDadosCertificado, from a PFX file with its
// password or from the current user's or the local machine's store by serial number (handing
// an A3 PIN to its token); lists the valid and expired certificates of both stores; tells
// whether a certificate for a CNPJ/CPF is installed; hashes data and signs the hash with the
// certificate's key (CalcHash).
//
// A manager serves one thread at a time; many managers may work at once (the process-wide PFX
// stores and accepted A3 serials they share are guarded). Diagnostic lines go to the certificate
// log of the manager's folder; PINs and passwords never do.
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "certificates/core/certificate_errors.h"
#include "certificates/core/certificate_log.h"
#include "certificates/core/certificate_record.h"

namespace zuzudid::certificates {

// Orders list keys without regard to case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
// Key RazaoSocial + "&" + NumeroSerie -> record, sorted by key, one record per key.
using TListaCertificados = std::map<std::string, TDadosCertificado, CaseInsensitiveLess>;

class TGestaoCertificados {
 public:
  TGestaoCertificados();
  ~TGestaoCertificados();
  TGestaoCertificados(const TGestaoCertificados&) = delete;
  TGestaoCertificados& operator=(const TGestaoCertificados&) = delete;

  // Full path of a PFX file; when not empty, CarregarCertificado loads from it.
  const std::string& DiretorioPFX() const { return FDirPFX; }
  void setDiretorioPFX(std::string value) { FDirPFX = std::move(value); }
  // Serial number (upper-case hexadecimal, compared exactly) to load from the stores.
  const std::string& NumeroSerie() const { return FNumeroSerie; }
  void setNumeroSerie(std::string value) { FNumeroSerie = std::move(value); }
  // PFX password or A3 PIN (UTF-8; used as its Windows-1252 form). Wiped when replaced.
  const std::string& Senha() const { return FSenha; }
  void setSenha(std::string_view value);

  const TDadosCertificado& Certificado() const { return FCertificado; }
  const TListaCertificados& ListaCertificados() const { return FListaCertificados; }
  const TListaCertificados& ListaCertificadosVencidos() const { return FListaCertificadosVencidos; }

  // The folder whose switch files, "LogCertificados.txt" and "wserver.zeq" the manager uses:
  // the executable's folder unless set (tests use a scratch folder).
  const std::filesystem::path& PastaExecutavel() const { return FLog.folder(); }
  void setPastaExecutavel(std::filesystem::path folder) { FLog = CertificateLog(std::move(folder)); }

  // Loads Certificado: from DiretorioPFX when set, else by NumeroSerie from the current user's
  // store and then the local machine's. Skipped when Certificado already holds a context with
  // that serial number. Messages and classes:
  //  - PFX missing: ExceptionPFXNaoEncontrado 'Arquivo "<path>" não encontrado!'
  //  - wrong PFX password or PIN: ExceptionSenhaIncorreta
  //  - serial in neither store: ExceptionCertificadoNaoEncontrado 'Certificado "<serial>" não foi encontrado!'
  //  - certificate without a reachable key: ExceptionA3NaoPlugado
  //  - neither set: ExceptionCertificadoZEQ "FNumeroSerie não especificado!"
  // With "wserver.zeq" in PastaExecutavel, a store load lets go of the certificate it found:
  // Certificado keeps its texts and its CertContext is cleared.
  void CarregarCertificado();

  // Refills both lists from the current user's store and, unless prIgnorarMaquina, the local
  // machine's. Records without a document are left out; expired ones go to
  // ListaCertificadosVencidos. CheckIsHardware fills Tipo; RaiseA3Error lets a certificate
  // whose key cannot be reached end the listing.
  void CarregaListaCertificados(bool CheckIsHardware, bool RaiseA3Error, bool prIgnorarMaquina);

  // The ToJSON objects of the valid certificates, then (prAddVencidos) of the expired ones.
  nlohmann::ordered_json GetListaToJSON(bool CheckIsHardware, bool prAddVencidos);

  // A valid certificate whose Documento equals prDocumento (letters and digits only,
  // upper-cased) is installed.
  bool ExisteCertificadoInstaladoPorDocumento(std::string_view prDocumento, bool prIgnorarMaquina);

  // CaminhoStore of the certificate with this serial number (loaded by a new manager).
  static std::string GetCaminhoStoreFromNumeroSerie(std::string_view prNumeroSerie);

  // Digest of the data, or (Assina) the RSA PKCS#1 v1.5 signature of that digest with the key of
  // the manager's certificate (loaded as CarregarCertificado does), as upper-case hexadecimal,
  // Base64 or raw bytes. The stream is read from its start to its end.
  std::string CalcHash(std::istream& AStream, TSSLDgst Digest, TSSLHashOutput ModoSaida, bool Assina);
  std::string CalcHash(std::string_view BinaryString, TSSLDgst Digest, TSSLHashOutput ModoSaida, bool Assina);
  // The lines, each followed by CR LF, in Windows-1252.
  std::string CalcHash(const std::vector<std::string>& AStringList, TSSLDgst Digest, TSSLHashOutput ModoSaida,
                       bool Assina);

 private:
  void AbrirStore(TStoreLocation location);
  void FecharStore();
  void PreencherDadosCertificado(TDadosCertificado& record, const CertContext& context, TStoreLocation location,
                                 bool CheckIsHardware);
  void VerificarSenhaA3();
  // Scans one store for the list (CarregaListaCertificados step).
  void scanStoreForList(TStoreLocation location, bool CheckIsHardware, bool RaiseA3Error);
  bool scanStoreForDocument(TStoreLocation location, const std::string& document);
  // The token signature of an A3 key (the CNG branch): PKCS#1 v1.5 over a SHA-256 DigestInfo.
  std::string AssinarHashCNG(const CertContext& key, const std::string& hash);
  void log(std::string_view message) const { FLog.write(message); }

  std::string FDirPFX;
  std::string FNumeroSerie;
  std::string FSenha;
  TDadosCertificado FCertificado;
  std::optional<certstore::CertificateStore> FStore;
  std::string FStoreName;
  TListaCertificados FListaCertificados;
  TListaCertificados FListaCertificadosVencidos;
  CertificateLog FLog;
};

// Each byte as two upper-case hexadecimal digits.
std::string ConverterParaHexa(std::string_view bytes);

}  // namespace zuzudid::certificates
