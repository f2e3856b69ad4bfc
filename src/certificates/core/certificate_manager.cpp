/*
 * Each store operation opens one system store through AbrirStore, works on it and closes it again
 * by a ScopeExit, so FStore is open only inside an operation and FStoreName keeps the name of the
 * last store opened. Single loads, list scans and document scans all turn a store context into a
 * record through PreencherDadosCertificado. CarregarCertificado reads either a PFX file or
 * searches both stores by serial, then hands an A3 PIN to the token once per serial. Lists go into
 * two case-insensitive maps split by expiry.
 */
#include "certificates/core/certificate_manager.h"

#include "certificates/core/certificate_readers.h"
#include "certificates/core/pfx_import.h"
#include "certificates/core/pin_handling.h"
#include "text/text.h"

#include <openssl/crypto.h>

namespace zuzudid::certificates {

namespace {

// Only slLocalMachine opens the machine store; every other location, slMemory and slSmartCard
// included, opens the current user's.
certstore::StoreLocation storeLocationOf(TStoreLocation location) {
  return location == TStoreLocation::slLocalMachine ? certstore::StoreLocation::LocalMachine
                                                    : certstore::StoreLocation::CurrentUser;
}

// Closes the manager's store when an operation leaves, also by an exception.
template <typename Close>
struct ScopeExit {
  Close close;
  // The cleanup runs when the object leaves its scope, also by break or an exception; one declared
  // in a loop body runs at the end of each pass.
  ~ScopeExit() { close(); }
};
template <typename Close>
ScopeExit(Close) -> ScopeExit<Close>;

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  // Keys that differ only in case compare equal, so a map keeps just one of "Acme&0A" and
  // "ACME&0a".
  return text::unicodeUpper(a) < text::unicodeUpper(b);
}

TGestaoCertificados::TGestaoCertificados() = default;

TGestaoCertificados::~TGestaoCertificados() { OPENSSL_cleanse(FSenha.data(), FSenha.size()); }

void TGestaoCertificados::setSenha(std::string_view value) {
  // The old password is overwritten in place before assign may reuse or release its buffer.
  OPENSSL_cleanse(FSenha.data(), FSenha.size());
  FSenha.assign(value);
}

void TGestaoCertificados::AbrirStore(TStoreLocation location) {
  // An open store is reused whatever location is asked for; every caller closes it on leaving, so
  // each operation opens the store it names.
  if (FStore) return;
  FStoreName = location == TStoreLocation::slLocalMachine ? "LOCAL_MACHINE" : "CURRENT_USER";
  try {
    FStore = certstore::CertificateStore::open(storeLocationOf(location));
  } catch (const certstore::StoreError&) {
    throw ExceptionCertificadoZEQ(std::string("Erro ao abrir StoreName: My Location: ") +
                                  (location == TStoreLocation::slLocalMachine ? "1" : "2"));
  }
}

void TGestaoCertificados::FecharStore() { FStore.reset(); }

void TGestaoCertificados::PreencherDadosCertificado(TDadosCertificado& record, const CertContext& context,
                                                    TStoreLocation location, bool CheckIsHardware) {
  record.setNumeroSerie(GetNumeroSerie(context));
  record.setSubjectName(GetSubjectName(context));
  record.setDataVenc(GetDataVencimento(context));
  record.setIssuerName(GetIssuerName(context));
  record.setDocumento(GetDocumento(context));
  record.setStoreLocation(location);
  record.setDERBase64(GetDERBase64(context));
  record.setCertContext(context);

  // Display path: "<store>\My\<CN>", CN being the subject text after the first "CN=" up to ",".
  std::string subject = text::trim(record.SubjectName());
  std::string cn;
  // E.g. subject "C=BR, CN=ACME:1, OU=X" read from the current user's store gives
  // "CURRENT_USER\My\ACME:1"; no CN leaves the path empty.
  if (std::size_t p = subject.find("CN="); p != std::string::npos) {
    std::string rest = subject.substr(p + 3);
    cn = rest.substr(0, rest.find(','));
  }
  record.setCaminhoStore(cn.empty() ? std::string() : FStoreName + "\\My\\" + cn);

  // IsHardwareKey runs last, so when it throws ExceptionA3NaoPlugado the record already holds
  // every other field, which lets scanStoreForList keep the certificate.
  if (CheckIsHardware) record.setTipo(IsHardwareKey(context) ? TTipoCertificado::tpcA3 : TTipoCertificado::tpcA1);
}

void TGestaoCertificados::VerificarSenhaA3() {
  // Only an A3 with a PIN whose serial is not yet in the process-wide accepted list reaches the
  // token, so each serial is checked once per process.
  if (FCertificado.Tipo() != TTipoCertificado::tpcA3 || FSenha.empty() || SeriesA3Verificados().contains(FNumeroSerie))
    return;
  log("Verificando senha certificado A3.");
  try {
    DefinirPINCertificado(FCertificado.CertContext(), FSenha);
  } catch (const ExceptionSenhaIncorreta&) {
    // A rejected PIN is wiped from the manager and its serial is not recorded.
    setSenha("");
    throw;
  }
  SeriesA3Verificados().append(FNumeroSerie);
}

void TGestaoCertificados::CarregarCertificado() {
  if (FCertificado.CertContext() && FCertificado.NumeroSerie() == FNumeroSerie) return;

  if (!FDirPFX.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(FDirPFX, ec))
      throw ExceptionPFXNaoEncontrado("Arquivo \"" + FDirPFX + "\" não encontrado!");
    CertContext context;
    PFXFileToCertContextWinApi(FDirPFX, FSenha, context);
    // The PFX branch records the location as slActiveDirectory and does not go through
    // VerificarSenhaA3.
    PreencherDadosCertificado(FCertificado, context, TStoreLocation::slActiveDirectory, true);
    return;
  }

  if (FNumeroSerie.empty()) throw ExceptionCertificadoZEQ("FNumeroSerie não especificado!");

  CertContext found;
  // A server marked by "wserver.zeq" lets go of the certificate at the end of every store load,
  // however the load ends. The record forgets the context with it, so nothing uses it later.
  ScopeExit release{[&] {
    if (!found) return;
    std::error_code ec;
    if (!std::filesystem::exists(PastaExecutavel() / "wserver.zeq", ec)) return;
    if (FCertificado.CertContext() == found) FCertificado.setCertContext(nullptr);
    found.reset();
  }};

  TStoreLocation where = TStoreLocation::slCurrentUser;
  // A serial present in both stores is taken from the current user's.
  for (TStoreLocation location : {TStoreLocation::slCurrentUser, TStoreLocation::slLocalMachine}) {
    AbrirStore(location);
    // Closing at the end of every pass, break included, matters because AbrirStore keeps an open
    // store: without it the second pass would search the first store again.
    ScopeExit close{[this] { FecharStore(); }};
    found = FStore->findBySerial(FNumeroSerie);
    if (found) {
      where = location;
      break;
    }
  }
  if (!found) throw ExceptionCertificadoNaoEncontrado("Certificado \"" + FNumeroSerie + "\" não foi encontrado!");

  PreencherDadosCertificado(FCertificado, found, where, true);
  VerificarSenhaA3();
}

void TGestaoCertificados::scanStoreForList(TStoreLocation location, bool CheckIsHardware, bool RaiseA3Error) {
  AbrirStore(location);
  ScopeExit close{[this] { FecharStore(); }};
  const TDateTime now = nowDateTime();
  for (const auto& context : FStore->certificates()) {
    TDadosCertificado record;
    try {
      PreencherDadosCertificado(record, context, location, CheckIsHardware);
    } catch (const ExceptionA3NaoPlugado&) {
      // Otherwise the partly filled record goes on, with Tipo not set by this call.
      if (RaiseA3Error) throw;
    }
    if (record.Documento().empty()) continue;
    // The current user's store is scanned first, so its record wins over an equal key from the
    // local machine.
    std::string key = record.RazaoSocial() + "&" + record.NumeroSerie();
    // Only a DataVenc strictly before now counts as expired; now is taken once per scan.
    TListaCertificados& list = now > record.DataVenc() ? FListaCertificadosVencidos : FListaCertificados;
    list.emplace(std::move(key), std::move(record));  // a key already present keeps its record
  }
}

void TGestaoCertificados::CarregaListaCertificados(bool CheckIsHardware, bool RaiseA3Error, bool prIgnorarMaquina) {
  // Both lists are emptied first, so a scan that throws leaves them partly filled.
  FListaCertificados.clear();
  FListaCertificadosVencidos.clear();
  scanStoreForList(TStoreLocation::slCurrentUser, CheckIsHardware, RaiseA3Error);
  if (!prIgnorarMaquina) scanStoreForList(TStoreLocation::slLocalMachine, CheckIsHardware, RaiseA3Error);
}

nlohmann::ordered_json TGestaoCertificados::GetListaToJSON(bool CheckIsHardware, bool prAddVencidos) {
  // Always both stores, and a certificate without a reachable key never ends the listing.
  CarregaListaCertificados(CheckIsHardware, false, false);
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& [key, record] : FListaCertificados) array.push_back(record.ToJSON());
  if (prAddVencidos)
    for (const auto& [key, record] : FListaCertificadosVencidos) array.push_back(record.ToJSON());
  return array;
}

bool TGestaoCertificados::scanStoreForDocument(TStoreLocation location, const std::string& document) {
  AbrirStore(location);
  ScopeExit close{[this] { FecharStore(); }};
  const TDateTime now = nowDateTime();
  for (const auto& context : FStore->certificates()) {
    TDadosCertificado record;
    // Tipo is not checked here, so no A3 error arises; an error reading the document still ends
    // the search.
    PreencherDadosCertificado(record, context, location, false);
    // A certificate without a document matches nothing, not even an empty query.
    if (!record.Documento().empty() && record.Documento() == document && !(now > record.DataVenc())) return true;
  }
  return false;
}

bool TGestaoCertificados::ExisteCertificadoInstaladoPorDocumento(std::string_view prDocumento, bool prIgnorarMaquina) {
  std::string document;
  // Only ASCII letters and digits stay: "12.345/6-7x" becomes "1234567X".
  for (char c : prDocumento)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) document += c;
  document = text::asciiUpper(document);
  if (scanStoreForDocument(TStoreLocation::slCurrentUser, document)) return true;
  return !prIgnorarMaquina && scanStoreForDocument(TStoreLocation::slLocalMachine, document);
}

std::string TGestaoCertificados::GetCaminhoStoreFromNumeroSerie(std::string_view prNumeroSerie) {
  // A fresh manager has no PFX path and no PIN, so it searches the stores by serial and skips the
  // A3 PIN check.
  TGestaoCertificados manager;
  manager.setNumeroSerie(std::string(prNumeroSerie));
  manager.CarregarCertificado();
  return manager.Certificado().CaminhoStore();
}

}  // namespace zuzudid::certificates
