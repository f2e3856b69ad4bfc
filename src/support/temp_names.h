#pragma once
// Unique temporary file names, shared by every thread of the process and every program of the
// family that runs from the same folder, on any machine and under any user. The last number
// used lives in SEQTMP.INI (section "SEQ", key "Temp") in the modules folder, and each draw
// runs entirely under the manual lock "arqtemp" (file "aearqtemp.bin" in the same folder).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zuzudid {

// The number of the last draw of this process, after the wrap (0 before the first draw).
extern std::atomic<std::int32_t> vSequenciaTemp;

// Keeps only the letters A-Z and a-z, in their order (anything else, including accented letters
// and every non-ASCII character, is dropped).
std::string fSomenteLetras(std::string_view text);
// Keeps only the digits 0-9, in their order.
std::string fSomenteDigitos(std::string_view text);

// A new temporary file name without folder:
//   "T" + N + "_" + L(computer) + D(computer) + "_" + L(user) + D(user) + extensao
// (L = fSomenteLetras, D = fSomenteDigitos; computer = gethostname, user = the effective
// user's name). N is the next number of SEQTMP.INI whose name names no file in the process's
// current folder; after 5000000 the stored number starts again at 1. While another thread or
// program holds the lock the call sleeps until it is let go (no polling, no time limit).
// Throws EIniFileException when SEQTMP.INI cannot be written, support::GeneralError when the
// lock file cannot be created at all for 5 seconds.
//
// SEQTMP.INI and the lock file are shared with every account that runs the family's programs
// from that folder (support/shared_files.h). Each draw replaces SEQTMP.INI with one flush;
// temporaries of it older than a minute, left by a process that died while saving, are
// removed at the next draw.
std::string fNomeArquivoTemporario(std::string_view extensao);
// The same, with SEQTMP.INI and the lock file in pastaModulos instead of the modules folder.
std::string fNomeArquivoTemporario(std::string_view extensao, std::string_view pastaModulos);

namespace support {

// The computer name (gethostname) and the effective user's name; empty when the system cannot
// say.
std::string computerName();
std::string userName();

struct SequenceDrawOptions {
  // Pause between two tries while the lock file cannot be created (the folder is missing or
  // not writable). A live holder is waited for asleep, not by retrying.
  std::chrono::milliseconds retryInterval{100};
  // How long the lock file may keep failing to be created before the draw gives up with an
  // error. Waiting for a live holder has no bound.
  std::chrono::milliseconds failureLimit{5000};
};

// The one draw behind both temporary-name routines: under the manual lock lockName in folder,
// read SEQ/Temp of folder's SEQTMP.INI (0 when missing or not an integer), count up until
// nameFor(number) names no existing file (relative to the current folder), store the number
// (1 once it reaches 5000000) and return the name.
std::string drawSequenceName(std::string_view folder, std::string_view lockName,
                             const std::function<std::string(std::int64_t)>& nameFor,
                             const SequenceDrawOptions& options = {});

// File name of the sequence file and its lock, and the wrap limit.
inline constexpr std::string_view kSequenceFileName = "SEQTMP.INI";
inline constexpr std::string_view kSequenceLockName = "arqtemp";
inline constexpr std::int64_t kSequenceWrap = 5000000;
// Age from which a leftover temporary of SEQTMP.INI is removed.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

}  // namespace support
}  // namespace zuzudid
