// A document on its way to the server and back, without holding it whole.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "client_tool.h"
#include "envelope/base64_file_text.h"
#include "envelope/envelope.h"

namespace zuzudid::client_tool {

namespace {

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// The envelope's text from its packed archive, piece by piece, reporting each piece read.
class FileEnvelopeText final : public datasnap::StreamedText {
 public:
  FileEnvelopeText(int fd, std::uint64_t bytes, TransferProgress& progress) : text_(fd, bytes), progress_(progress) {}
  std::uint64_t size() const override { return text_.size(); }
  void read(std::uint64_t offset, std::size_t count, std::string& out) const override {
    text_.read(offset, count, out);
    progress_.sending(std::min<std::uint64_t>(offset + count, text_.size()), text_.size());
  }

 private:
  envelope::Base64FileText text_;
  TransferProgress& progress_;
};

// A file with no name, gone when closed: in the system's temporary folder, else beside nothing.
int unnamedTemporaryFile() {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = (folder / "zuzudid-client.XXXXXX").string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

}  // namespace

void TransferProgress::show(const std::string& line) {
  if (!enabled_ || line == last_) return;
  last_ = line;
  // Carriage return and erase-line: the line is redrawn in place.
  err_ << "\r\033[K" << line << std::flush;
  shown_ = true;
}

void TransferProgress::sending(std::uint64_t sent, std::uint64_t total) {
  const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(sent * 100 / total);
  constexpr unsigned kWidth = 30;
  const std::string bar = std::string(percent * kWidth / 100, '#') + std::string(kWidth - percent * kWidth / 100, '.');
  if (sent >= total)
    waiting();
  else
    show("sending   [" + bar + "] " + std::to_string(percent) + "% of " + megabytes(total));
}

void TransferProgress::waiting() { show("sent; signing on the server..."); }

void TransferProgress::receiving(std::uint64_t received) {
  // Redrawn at each tenth of a megabyte: the answer does not say its length beforehand.
  show("receiving " + megabytes(received / 100000 * 100000));
}

void TransferProgress::finish() {
  if (!shown_) return;
  err_ << "\r\033[K" << std::flush;
  shown_ = false;
  last_.clear();
}

std::shared_ptr<const datasnap::StreamedText> fileEnvelopeText(const std::filesystem::path& file,
                                                               TransferProgress& progress) {
  support::FileDescriptor packed(unnamedTemporaryFile());
  if (!packed) throw ToolError(std::string("Cannot create a temporary file: ") + std::strerror(errno) + ".");
  std::uint64_t bytes = 0;
  TBase64ZipUtils::arquivoToZipSink(file.string(), [&](const unsigned char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(packed.get(), data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw ToolError(std::string("Cannot write a temporary file: ") + std::strerror(errno) + ".");
      data += n;
      size -= static_cast<std::size_t>(n);
      bytes += static_cast<std::uint64_t>(n);
    }
  });
  return std::make_shared<FileEnvelopeText>(packed.release(), bytes, progress);
}

}  // namespace zuzudid::client_tool
