#pragma once
// Administration of the certificate stores from the command line:
//   zuzudid certs import [--machine|--user] FILE [--password-file F] [--cert-only]
//   zuzudid certs import [--machine|--user] --ca FILE
//   zuzudid certs list [--machine|--user]
//   zuzudid certs remove [--machine|--user] SERIAL | --expired
// FILE is a PKCS#12 (PFX) file or PEM text holding a certificate and its private key; the
// authorities' certificates that come with it are kept in the store's CA folder (authorities.h),
// and --ca takes a file of such certificates alone.
// The PFX password comes from --password-file (first line) or, when that is absent and the
// file needs one, from a prompt on the terminal without echo; never from the command line.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "certificates/store/certstore.h"

namespace zuzudid::certstore {

// A failure the administrator can act on; what() is a complete sentence for the terminal.
class AdminError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file needs a password and none was given: the command asks for it on the terminal.
class PasswordNeededError : public AdminError {
 public:
  using AdminError::AdminError;
};

// Reads FILE (PFX, or PEM with certificate and key) and adds its certificate and key to the
// store. PFX with a wrong password, a file without a private key (unless allowNoKey), a
// certificate already in that store, an unreadable file: AdminError with a clear message.
CertificatePtr importFile(StoreLocation location, const std::filesystem::path& file,
                          std::optional<std::string> passwordUtf8, bool allowNoKey = false);

// The command itself. argv[0] is the program name and argv[1] "certs" (as zuzudid's main hands
// it on), or argv[1] is already the subcommand. Writes to out/err; returns the exit status
// (0 success, 1 failure, 2 bad usage).
int runCertsCommand(int argc, char** argv, std::ostream& out, std::ostream& err);
int runCertsCommand(int argc, char** argv);  // std::cout / std::cerr

}  // namespace zuzudid::certstore
