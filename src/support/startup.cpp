/*
 * Runs the program's start-up steps in stage order and undoes them in reverse order. add() inserts
 * each step into steps_, kept sorted by stage. run() walks steps_ and advances ran_ past each step
 * that returns. undo(), which the destructor also calls, walks ran_ back down to zero.
 * addSupportStartupSteps registers three steps that share one executable-path lambda, resolved
 * only when each step runs; the third step performs the configuration copy built from the helpers
 * above it.
 */
#include "support/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "support/acesso_exclusivo.h"
#include "support/file_descriptor.h"
#include "support/log.h"
#include "support/modules_folder.h"
#include "support/temp_names.h"

namespace zuzudid::support {
namespace {

// Any stat failure, including a permission error, counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Writes each chunk in full before the next read: if a 65536-byte read gets a 40000-byte write,
// the inner loop writes the remaining 25536. EINTR retries; any other error returns false.
bool copyAll(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

// Copies source to target unless target exists; link() refuses an existing target, so a file
// that appears meanwhile is never replaced, and the target never shows a partial copy.
bool copyWithoutReplacing(const std::string& source, const std::string& target) {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  // The temporary sits beside the target, so link() stays within one file system; mkostemp fills
  // in the six X's.
  std::string tmpl = target + ".XXXXXX";
  FileDescriptor out(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (out.get() < 0) return false;
  // The short-circuit keeps this order: permissions, then content, then fsync, so the linked name
  // never shows unsynced data.
  bool ok = ::fchmod(out.get(), 0644) == 0 && copyAll(in.get(), out.get()) && ::fsync(out.get()) == 0;
  // close() is on the left, so it runs even when an earlier step failed, and its failure counts.
  ok = (out.close() == 0) && ok;
  // link() fails when the target already exists.
  ok = ok && ::link(tmpl.c_str(), target.c_str()) == 0;
  ::unlink(tmpl.c_str());
  // The temporary name is removed on success too; the target then remains as the file's only name.
  return ok;
}

}  // namespace

// Undoes whatever run() left counted in ran_.
StartupSequence::~StartupSequence() { undo(); }

void StartupSequence::add(StartupStage stage, std::string name, std::function<void()> run, std::function<void()> undo) {
  if (started_) throw std::logic_error("start-up step added after start-up ran: " + name);
  Step step{stage, std::move(name), std::move(run), std::move(undo)};
  // upper_bound puts the step after every step of its stage: adding stage 2 to stages [1,2,2,3]
  // inserts at index 3, which keeps add order within a stage.
  const auto at = std::upper_bound(steps_.begin(), steps_.end(), stage,
                                   [](StartupStage s, const Step& other) { return s < other.stage; });
  steps_.insert(at, std::move(step));
}

void StartupSequence::run() {
  if (started_) throw std::logic_error("start-up runs only once");
  // Set before any step runs, so a second run() throws even after a failed first one.
  started_ = true;
  try {
    // ran_ grows only after a step returns, so a throwing step is not counted and is not undone.
    for (; ran_ < steps_.size(); ++ran_) {
      if (steps_[ran_].run) steps_[ran_].run();
    }
  } catch (...) {
    undo();
    throw;
  }
}

void StartupSequence::undo() noexcept {
  // The pre-decrement leaves ran_ at 0, so a repeated call undoes nothing.
  while (ran_ > 0) {
    Step& step = steps_[--ran_];
    if (!step.undo) continue;
    try {
      step.undo();
    } catch (const std::exception& e) {
      logMessage(LogPriority::Error, "Finalização de " + step.name + ": " + e.what());
    } catch (...) {
      logMessage(LogPriority::Error, "Finalização de " + step.name + ": erro desconhecido");
    }
  }
}

std::vector<std::string> StartupSequence::order() const {
  std::vector<std::string> names;
  for (const auto& step : steps_) names.push_back(step.name);
  return names;
}

std::vector<std::string> StartupSequence::ranSteps() const {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < ran_; ++i) names.push_back(steps_[i].name);
  return names;
}

// Returns false without copying at the first rule that fails: the target exists, the folder lacks
// "DW" (case-sensitive), or the source is missing.
bool pCopiaConfiguracaoInicial(std::string_view executableFolder, std::string_view source) {
  const std::string target = fCaminhoArquivoConfiguracao(executableFolder);
  if (exists(target)) return false;
  if (std::string_view(executableFolder).find("DW") == std::string_view::npos) return false;
  const std::string from(source);
  if (!exists(from)) return false;
  return copyWithoutReplacing(from, target);
}

void addSupportStartupSteps(StartupSequence& sequence, const SupportStartupOptions& options) {
  // Resolved when the steps run, so that a failure to read /proc/self/exe stops start-up there.
  auto exePath = [path = options.executablePath]() -> std::string { return path.empty() ? executablePath() : path; };
  // Stage 1 must come first: the later steps derive their paths from the same executable path.
  sequence.add(
      StartupStage::ApplicationUtil, "uApplicationUtil_ZEQ", [exePath] { ModulesFolder::Init(exePath()); },
      [] { ModulesFolder::Finalize(); });
  sequence.add(
      StartupStage::AcessoExclusivo, "uAcessoExclusivo",
      [exePath] {
        // Its errors end here: the process then runs without a sequence lock.
        try {
          // A failure of this step alone is logged and does not stop start-up.
          startSequenceLockForExecutable(exePath());
        } catch (const std::exception& e) {
          logMessage(LogPriority::Warning, std::string("Trava de sequência não obtida: ") + e.what());
        }
      },
      [] { finalizeExclusiveAccess(); });
  sequence.add(
      StartupStage::UtilGlobal, "uUtilGlobal",
      [exePath, source = options.configurationSource] {
        // Reset before the copy, and again when the step is undone.
        vSequenciaTemp.store(0);
        pCopiaConfiguracaoInicial(folderOf(exePath()), source);
      },
      [] { vSequenciaTemp.store(0); });
}

}  // namespace zuzudid::support
