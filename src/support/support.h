#pragma once
// The support library: where the program's files live and how the programs of the product
// family that share one folder stay out of each other's way.
//
//   modules_folder.h    vPastaModulos, ModulesFolder::Init, fCaminhoArquivoConfiguracao,
//                       the executable's path and small path helpers
//   temp_names.h        fNomeArquivoTemporario (SEQTMP.INI under the lock "aearqtemp.bin"),
//                       fSomenteLetras, fSomenteDigitos
//   lock_file.h         the lock-file primitive (flock on an own open file; unlink, then close)
//   manual_lock.h       util_global::ManualLock, the class with manual locks only
//   acesso_exclusivo.h  TAcessoExclusivo: sequence locks, typed locks, the scans, and the
//                       process's sequence lock (pIniciaAcessoExclusivo, ...)
//   startup.h           the ordered start-up steps and their undoing at exit
//   development_tool.h  whether the process runs under a debugger or valgrind
//   shared_files.h      files shared by every account that runs the programs from one folder
//   ini_file.h          profile (INI) files that keep what they do not change; crash-safe save
//   atomic_file.h       crash-safe replacement of a whole file
//   file_descriptor.h   an owned file descriptor
//   log.h               the process log (syslog, identifier "ZuzuDIDService")
//   errors.h            GeneralError and system error texts
#include "support/acesso_exclusivo.h"
#include "support/atomic_file.h"
#include "support/development_tool.h"
#include "support/errors.h"
#include "support/file_descriptor.h"
#include "support/ini_file.h"
#include "support/lock_file.h"
#include "support/log.h"
#include "support/manual_lock.h"
#include "support/modules_folder.h"
#include "support/shared_files.h"
#include "support/startup.h"
#include "support/temp_names.h"
