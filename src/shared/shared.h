#pragma once
// The product family's shared routines, as this folder offers them. The service does not link
// this library (zuzudid_shared): it is built and tested for the family's other programs.
//   tax_ids.h             CNPJ (numeric and alphanumeric), CPF and CEI check digits
//   text_helpers.h        the family's text operations (split, CSV, padding, escapes, ...)
//   unificado.h           special-character removal, file lists, file MD5
//   application_util.h    start-up folder, regional settings, parameters, file versions
//   date_time_text.h      date-times as text under regional settings
//   regional_settings.h   the machine's regional settings, from the locale (LC_TIME, LC_NUMERIC)
//   windows_functions.h   names, processes, installed packages, service recovery, network files
//   not_available.h       what the Windows-only helpers raise on Linux
//   windows_functions_zeq.h  shortcuts, program start, .NET and secure-protocol settings
//   validacao_sped.h      the validator launcher (job/answer files, verified HTTPS updates)
// Linux layers underneath: registry_store.h (file-backed key/value store), process_table.h
// (/proc), program_runner.h (posix_spawn, no shell), executable_file.h (PE/ELF bytes),
// package_database.h (dpkg's status and file lists),
// system_info.h (address, machine id, mounts, guards), https_client.h (libcurl).
#include "shared/application_util.h"
#include "shared/tax_ids.h"
#include "shared/text_helpers.h"
#include "shared/unificado.h"
#include "shared/validacao_sped.h"
#include "shared/windows_functions_zeq.h"
