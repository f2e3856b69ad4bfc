#include "certificates/core/certificate_log.h"

#include "settings/settings.h"
#include "support/file_descriptor.h"
#include "text/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <system_error>

namespace zuzudid::certificates {

namespace {

enum class FileEncoding { ansi, utf8, utf16le, utf16be };

[[noreturn]] void throwReadError(int error, const std::filesystem::path& file) {
  throw std::system_error(error, std::generic_category(), file.string());
}

// Reads exactly count bytes at offset (fewer only at the end of the file).
std::string readAt(int fd, off_t offset, std::size_t count, const std::filesystem::path& file) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::pread(fd, bytes.data() + got, count - got, offset + off_t(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throwReadError(errno, file);
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  bytes.resize(got);
  return bytes;
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%d/%m/%Y %H:%M:%S", &local);
  return buffer;
}

// Every line break of the message (CR LF, lone CR, lone LF) becomes CR LF, as the lines read
// back from the file are written.
std::string withCrLf(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 8);
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < message.size() && message[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string encode(const std::string& utf8, FileEncoding encoding) {
  switch (encoding) {
    case FileEncoding::utf8:
      return utf8;
    case FileEncoding::ansi:
      return text::utf8ToAnsi(utf8);
    case FileEncoding::utf16le:
    case FileEncoding::utf16be: {
      std::u16string units = text::utf8ToUtf16(utf8);
      std::string bytes;
      bytes.reserve(units.size() * 2);
      for (char16_t u : units) {
        char lo = char(u & 0xFF), hi = char(u >> 8);
        if (encoding == FileEncoding::utf16le) {
          bytes += lo;
          bytes += hi;
        } else {
          bytes += hi;
          bytes += lo;
        }
      }
      return bytes;
    }
  }
  return utf8;
}

bool endsWithLineBreak(const std::string& tail, FileEncoding encoding) {
  if (tail.empty()) return true;
  if (encoding == FileEncoding::utf16le || encoding == FileEncoding::utf16be) {
    if (tail.size() < 2) return false;
    char16_t u = encoding == FileEncoding::utf16le
                     ? char16_t(std::uint8_t(tail[tail.size() - 2]) | (std::uint8_t(tail.back()) << 8))
                     : char16_t((std::uint8_t(tail[tail.size() - 2]) << 8) | std::uint8_t(tail.back()));
    return u == u'\r' || u == u'\n';
  }
  return tail.back() == '\r' || tail.back() == '\n';
}

}  // namespace

CertificateLog::CertificateLog() {
  static const std::filesystem::path processFolder = zuzudid::executableFolder();
  folder_ = processFolder;
}

CertificateLog::CertificateLog(std::filesystem::path folder) : folder_(std::move(folder)) {}

bool CertificateLog::active() const {
  std::error_code ec;
  if (std::filesystem::exists(folder_ / "esocialdebug.zeq", ec)) return true;
  return std::filesystem::exists(folder_ / "reinfdebug.zeq", ec);
}

void CertificateLog::write(std::string_view message) const {
  if (!active()) return;
  const std::filesystem::path path = file();

  support::FileDescriptor file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  if (file.get() < 0) {
    // A file that exists but cannot even be read fails the caller, as a failed read of the old
    // lines would; one that only cannot be written loses the line.
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) == 0) {
      support::FileDescriptor reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (reader.get() < 0) throwReadError(errno, path);
      char probe;
      if (::read(reader.get(), &probe, 1) < 0) throwReadError(errno, path);
    }
    return;
  }

  // The lock spans reading the file's mark and tail and appending the line, so writers in other
  // threads (each call opens its own descriptor) and processes never mix their lines.
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throwReadError(errno, path);
  }

  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throwReadError(errno, path);
  const off_t size = st.st_size;

  FileEncoding encoding = FileEncoding::ansi;
  std::string tail;
  if (size > 0) {
    std::string head = readAt(file.get(), 0, std::size_t(std::min<off_t>(size, 3)), path);
    if (head.size() >= 3 && head.compare(0, 3, "\xEF\xBB\xBF") == 0)
      encoding = FileEncoding::utf8;
    else if (head.size() >= 2 && head.compare(0, 2, "\xFF\xFE") == 0)
      encoding = FileEncoding::utf16le;
    else if (head.size() >= 2 && head.compare(0, 2, "\xFE\xFF") == 0)
      encoding = FileEncoding::utf16be;
    const off_t bom = encoding == FileEncoding::utf8 ? 3 : (encoding == FileEncoding::ansi ? 0 : 2);
    const off_t tailSize =
        std::min<off_t>(size - bom, encoding == FileEncoding::utf16le || encoding == FileEncoding::utf16be ? 2 : 1);
    if (tailSize > 0) tail = readAt(file.get(), size - tailSize, std::size_t(tailSize), path);
  }

  std::string line;
  if (!endsWithLineBreak(tail, encoding)) line += "\r\n";  // a last line without its break
  line += timestamp();
  line += " - ";
  line += withCrLf(message);
  line += "\r\n";
  const std::string bytes = encode(line, encoding);

  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the line is lost; the caller goes on
    }
    written += std::size_t(n);
  }
}

bool LogCertificadosAtivo() { return CertificateLog().active(); }

void GravarLogCertificados(std::string_view message) { CertificateLog().write(message); }

}  // namespace zuzudid::certificates
