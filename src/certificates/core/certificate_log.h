#pragma once
// Diagnostic log of the certificate code: "LogCertificados.txt" in a folder (the executable's
// folder in the service), written only while a switch file "esocialdebug.zeq" or
// "reinfdebug.zeq" lies in that folder. Callers never pass secrets to it.
#include <filesystem>
#include <string_view>

namespace zuzudid::certificates {

class CertificateLog {
 public:
  // The log of the running executable's folder.
  CertificateLog();
  explicit CertificateLog(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file() const { return folder_ / "LogCertificados.txt"; }

  // LogCertificadosAtivo: looked up anew at every call, so a switch file added or removed
  // while the service runs takes effect at the next line.
  bool active() const;

  // GravarLogCertificados: appends "dd/mm/yyyy hh:nn:ss - message" and CR LF, in the file's
  // own encoding (UTF-8, UTF-16LE or UTF-16BE by its byte-order mark, Windows-1252 without
  // one; a new file is Windows-1252 without a mark). Line breaks inside the message become
  // CR LF. Writers in other threads and processes are serialised by a lock on the file, so
  // no line is lost. A file that exists but cannot be read raises std::system_error; a failed
  // write loses the line silently.
  void write(std::string_view message) const;

 private:
  std::filesystem::path folder_;
};

// The process's log (executable's folder).
bool LogCertificadosAtivo();
void GravarLogCertificados(std::string_view message);

}  // namespace zuzudid::certificates
