#pragma once
// Start-up: the steps the program's modules run, in a fixed order, before the process entry
// checks for a second copy — and their undoing, in the reverse order, when the process ends.
// Every step runs in every start (also a second copy that then ends, and /INSTALL or
// /UNINSTALL runs), once, on the main thread, before any connection is accepted.
//
// The sequence is built from named steps, each tied to a stage; steps run in stage order (in the
// order they were added within one stage). Each subsystem adds its own steps, so no lower layer
// needs to know a higher one. The intended wiring, in the service's main():
//
//   zuzudid::support::StartupSequence startup;
//   zuzudid::support::addSupportStartupSteps(startup);              // stages 1 to 3 below
//   startup.add(Stage::LitePDF, "litePDF", <LitePDFDirectory := "">, <LitePDFDirectory := "">);
//   startup.add(Stage::GestaoCertificados, "uGestaoCertificados",
//               <SeriesA3Verificados := "", ListaStoresPFX empty>, <free both>);
//   startup.run();          // throws when a step other than the sequence lock fails
//   ... single-instance check, service ...
//   // startup's destructor (or startup.undo()) undoes the steps in reverse order at exit.
//
// Stages and what the support library's steps do:
//   1 ApplicationUtil  "uApplicationUtil_ZEQ": ModulesFolder::Init sets vPastaModulos;
//                      undone by emptying it.
//   2 AcessoExclusivo  "uAcessoExclusivo": takes the process's sequence lock ("ae1.bin", ...)
//                      in the lock folder of the executable's folder, unless the process runs
//                      under a debugger or valgrind; errors are swallowed (logged). Undone by
//                      pFinalizaAcessoExclusivo, which closes and deletes the lock file.
//   3 UtilGlobal       "uUtilGlobal": vSequenciaTemp := 0, then copies the configuration file
//                      into place when the copy rule holds (pCopiaConfiguracaoInicial).
//   4 LitePDF, 5 GestaoCertificados, 6 ServiceModule: added by those subsystems.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zuzudid::support {

enum class StartupStage : int {
  ApplicationUtil = 1,
  AcessoExclusivo = 2,
  UtilGlobal = 3,
  LitePDF = 4,
  GestaoCertificados = 5,
  ServiceModule = 6,
};

class StartupSequence {
 public:
  StartupSequence() = default;
  StartupSequence(const StartupSequence&) = delete;
  StartupSequence& operator=(const StartupSequence&) = delete;
  // Undoes whatever ran.
  ~StartupSequence();

  // Adds a step; run and undo may be empty. Throws std::logic_error once run() has started.
  void add(StartupStage stage, std::string name, std::function<void()> run, std::function<void()> undo = {});

  // Runs every step in order. When a step throws, the steps that ran are undone in reverse
  // order and the error goes on to the caller. Runs at most once.
  void run();

  // Undoes the steps that ran, last first; an undo that throws is logged and the rest go on.
  // Safe to call more than once.
  void undo() noexcept;

  // Step names in the order run() takes them.
  std::vector<std::string> order() const;
  // Names of the steps that have run and are not undone yet, in the order they ran.
  std::vector<std::string> ranSteps() const;

 private:
  struct Step {
    StartupStage stage;
    std::string name;
    std::function<void()> run;
    std::function<void()> undo;
  };
  std::vector<Step> steps_;  // kept sorted by stage, stable
  std::size_t ran_ = 0;      // steps_[0, ran_) have run and are not undone
  bool started_ = false;
};

struct SupportStartupOptions {
  // The executable whose folder is the modules folder; empty: /proc/self/exe.
  std::string executablePath;
  // The fixed source of the configuration copy.
  std::string configurationSource = "/zeq/modulos/ServerConfiguration.con";
};

// Adds the support library's three steps (stages 1 to 3).
void addSupportStartupSteps(StartupSequence& sequence, const SupportStartupOptions& options = {});

// The configuration copy: copies source to fCaminhoArquivoConfiguracao(executableFolder) when no
// file is there yet, the executable's folder (as given, no case change) contains "DW", and the
// source exists. The copy never replaces a file and never leaves a partial one (it is written
// beside the target and linked into place). True when a copy was made; failures are not
// reported, as the service reads no configuration itself.
bool pCopiaConfiguracaoInicial(std::string_view executableFolder, std::string_view source);

}  // namespace zuzudid::support
