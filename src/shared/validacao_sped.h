#pragma once
// Hands SPED files (the Brazilian digital bookkeeping files) to the family's separate validator
// program, "devedav.exe", through job and answer files in a shared folder, reads its answers,
// and keeps the validator up to date from the maker's download server.
//
// The download server is the setting VALIDATOR_UPDATE_URL (no default: without it nothing is
// downloaded). Downloads use HTTPS with the server's certificate verified, and a new
// executable replaces the old one only when its MD5 equals the published one.
#include <cstdint>
#include <memory>
#include <string>

#include "shared/date_time_text.h"

namespace zuzudid::shared {

struct TProxy {
  std::string bdHost;
  std::string bdUserName;
  std::string bdPassword;
  std::int32_t bdPorta = 0;  // a proxy is used when above 0
  bool bdUsaProxy = false;
  TDateTime bdDataHoraLogWeb = 0;
};

enum class TTipoSped { tsECD, tsECF, tsFiscal, tsContribuicoes };

struct TDadosValidacao {
  std::int32_t Id = 0;
  std::string ArquivoImportacao;
  std::string CaminhoPrograma;
  std::string PastaPDF;
  TTipoSped Rotina = TTipoSped::tsECD;
  std::string CaminhoArquivosAnteriores;
  std::string CNPJ;
  TDateTime DataIncial = 0;
  TDateTime DataFinal = 0;
};

enum class TTipoRetorno { trNenhum, trRegistro, trDataReboot, trStatus };

struct TRetornoValidacaoSped {
  std::string NomeArquivo;
  TTipoRetorno TipoRetorno = TTipoRetorno::trNenhum;
  TDateTime DataReboot = 0;
  std::string Computador;
  std::string Usuario;
  std::int32_t Id = 0;
  bool Ok = false;
  std::string CaminhoPDF;
  std::string Erro;
  std::string ErroCompleto;
  std::string Status;
};

class TUtilValidacaoSped {
 public:
  // PastaModulos := the modules folder; Proxy cleared; UpdateUrl from the settings.
  TUtilValidacaoSped();

  std::string PastaModulos;
  TProxy Proxy;
  // Base address of the download server ("https://host[:port]"); the fixed paths
  // "/ondrel/devedav.exe" and "/ondrel/devedav.md5" are appended. Empty: no downloads.
  std::string UpdateUrl;
  // CA certificates to verify the server with; empty: the system's CA store.
  std::string CaFile;
  // The validator's guard (an abstract UNIX socket name).
  std::string GuardName = "DeveDAV";

  std::string GetPastaPrincipal() const;
  std::string GetPastaUsuario(const std::string& prPCName = {}, const std::string& prWinUser = {}) const;
  void SalvarArquivoValidacaoSped(const TDadosValidacao& prDados, const std::string& prPCName = {},
                                  const std::string& prWinUser = {}) const;
  TRetornoValidacaoSped LerRetornoValidacaoSped() const;
  void IniciaValidacaoSped(bool prPodeBaixar);
  void DownloadNovaVersao();
  void AvisaSpedQuePodeFechar(const std::string& prPCName = {}, const std::string& prWinUser = {}) const;

  void pCriaArquivosExemplo() const;
  bool fPrecisaAtualizar();
  static std::string fRotinaTexto(TTipoSped prRotina);

 private:
  std::string publishedMd5_;  // fetched by the last version check
};

// The instance the unit keeps (created on first use).
TUtilValidacaoSped& UtilValidacaoSped();

}  // namespace zuzudid::shared
