#pragma once
// TDadosCertificado: what the system knows about one certificate, and its JSON form.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "certificates/core/certificate_errors.h"
#include "certificates/core/date_time.h"
#include "certificates/store/certstore.h"

namespace zuzudid::certificates {

// The certificate context: shared, so a record never outlives the certificate it names.
using CertContext = certstore::CertificatePtr;

class TDadosCertificado {
 public:
  TDadosCertificado() = default;

  // Resets texts, DataVenc, Tipo and StoreLocation; CaminhoStore and CertContext stay.
  void Clear();

  const std::string& NumeroSerie() const { return FNumeroSerie; }
  void setNumeroSerie(std::string v) { FNumeroSerie = std::move(v); }
  TTipoCertificado Tipo() const { return FTipo; }
  void setTipo(TTipoCertificado v) { FTipo = v; }
  const std::string& Certificadora() const { return FCertificadora; }
  const std::string& Documento() const { return FDocumento; }
  void setDocumento(std::string v) { FDocumento = std::move(v); }
  TDateTime DataVenc() const { return FDataVenc; }
  void setDataVenc(TDateTime v) { FDataVenc = v; }
  const std::string& IssuerName() const { return FIssuerName; }
  // A new value also sets Certificadora to its CN.
  void setIssuerName(const std::string& v);
  const std::string& RazaoSocial() const { return FRazaoSocial; }
  void setRazaoSocial(std::string v) { FRazaoSocial = std::move(v); }
  const std::string& SubjectName() const { return FSubjectName; }
  // A new value also sets RazaoSocial from its CN.
  void setSubjectName(const std::string& v);
  const std::string& CaminhoStore() const { return FCaminhoStore; }
  void setCaminhoStore(std::string v) { FCaminhoStore = std::move(v); }
  const std::string& DERBase64() const { return FDER64base; }
  void setDERBase64(std::string v) { FDER64base = std::move(v); }
  const certificates::CertContext& CertContext() const { return FCertContext; }
  void setCertContext(certificates::CertContext v) { FCertContext = std::move(v); }
  TStoreLocation StoreLocation() const { return FStoreLocation; }
  void setStoreLocation(TStoreLocation v) { FStoreLocation = v; }

  // The CN of SubjectName.
  std::string SubjectNameResumido() const { return ExtrairCN(FSubjectName); }
  const certificates::CertContext& GetCertContextWinApi() const { return FCertContext; }
  bool GetLocalMachine() const { return FStoreLocation == TStoreLocation::slLocalMachine; }

  // {"NumeroSerie", "IssuerName", "Certificadora", "SubjectName", "RazaoSocial", "Tipo",
  //  "Documento", "DataVenc" (DD/MM/YYYY), "SubjectNameResumido"}, in this order; no "Tipo"
  // member for tpcPFX.
  nlohmann::ordered_json ToJSON() const;

  // Holder's name: from the first "CN=" up to the next ":" (else ",", else the end), untrimmed.
  static std::string ExtrairRazaoSocial(std::string_view name);
  // Value of the first RDN that begins with "CN=" (case counts), quotes removed, trimmed.
  static std::string ExtrairCN(std::string_view name);

 private:
  std::string FNumeroSerie;
  TTipoCertificado FTipo = TTipoCertificado::tpcDesconhecido;
  std::string FCertificadora;
  std::string FDocumento;
  TDateTime FDataVenc = 0;
  std::string FIssuerName;
  std::string FRazaoSocial;
  std::string FSubjectName;
  std::string FCaminhoStore;
  std::string FDER64base;
  certificates::CertContext FCertContext;
  TStoreLocation FStoreLocation = TStoreLocation::slMemory;
};

}  // namespace zuzudid::certificates
