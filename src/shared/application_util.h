#pragma once
// Application helpers the family's programs call at start-up and when they check their
// surroundings: the modules folder, the regional settings they expect, command-line
// parameters, file versions and version comparison. Stateless; never instantiated.
#include <string>
#include <string_view>
#include <vector>

namespace zuzudid::shared {

class TApplicationUtil {
 public:
  TApplicationUtil() = delete;

  // Sets vPastaModulos (the support library's start-up step).
  static void Init();

  // True when all seven regional settings of the machine's locale (shared/regional_settings.h)
  // have the expected values, as under pt_BR. Writes
  // "TApplicationUtil.checaInformacoesRegionaisCorretas: Informações corretas" or "...incorretas"
  // to the debug output.
  static bool checaInformacoesRegionaisCorretas();
  // Not available on Linux: the settings are the locale's, which a program does not change for
  // the user. Changes nothing and returns false, writing to the debug output
  // "TApplicationUtil.trocaInformacoesRegionaisParaCorretas: Não foi possível efetuar a troca.
  // Resultado: 50" followed by why (50: the request is not supported) and what to do.
  static bool trocaInformacoesRegionaisParaCorretas();
  // Asks the family's other programs to close by message number. Desktop window messages do
  // not exist for a Linux service: always false, nothing is sent.
  static bool FechaAplicacoesPorMensagem(unsigned prMsg);

  // Parameters are this process's command-line arguments after the program's name; the
  // overloads with `params` take them from the caller.
  static bool fTemParametroEXE(std::string_view prParametro);
  static bool fTemParametroEXE(std::string_view prParametro, const std::vector<std::string>& params);
  // Position (from 1) of the first parameter equal to prParametro without regard to case; -1.
  static int fIndiceParametroEXE(std::string_view prParametro);
  static int fIndiceParametroEXE(std::string_view prParametro, const std::vector<std::string>& params);
  // For the first parameter that contains prParametro (upper-cased), the text after its first
  // "=" up to a second "=" if any; empty when none matches or it has no "=".
  static std::string fGetParametroExe(std::string_view prParametro);
  static std::string fGetParametroExe(std::string_view prParametro, const std::vector<std::string>& params);

  // "major.minor.release.build": for a Windows executable, from its version resource; for any
  // other file, from the version in its ELF package note (".note.package") or else the version
  // of the installed Debian package that owns it (shared/package_database.h), its upstream
  // part read as up to four numbers ("9.1-1" -> "9.1.0.0"). Empty when none of these says.
  static std::string getVersaoArquivo(const std::string& prFile);
  static bool fVersaoMaior(std::string_view prVersaoAntiga, std::string_view prVersaoNova,
                           std::string_view prSeparador);

  // This process's arguments after the program name (/proc/self/cmdline).
  static std::vector<std::string> processParameters();
};

// A line on the debug output (the log at its lowest priority).
void debugOutput(std::string_view text);

}  // namespace zuzudid::shared
