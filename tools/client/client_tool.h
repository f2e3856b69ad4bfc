#pragma once
// zuzudid-client: calls the five methods of TZuzuDIDMetodos on a running server and signs a PDF
// end to end.
//
//   zuzudid-client [--host H] [--port P] [--timeout SECONDS] list
//   zuzudid-client info NAME            zuzudid-client info-first NAME
//   zuzudid-client validate-pin SERIAL [--pin-file F]
//   zuzudid-client sign IN.pdf OUT.pdf --name N (--line L ... | --lines-file F) [--pfx-password-file F] [--quiet]
//
// Secrets never come from the command line: a PIN or PFX password is read from the first line
// of a file or typed on the terminal without echo, and travels encoded with the password codec
// under the PASSWORD_KEY setting (zuzudid.conf beside the executable, ZUZUDID_PASSWORD_KEY),
// read the way the server reads it, so that both agree by default.
//
// A value too long for one message goes in parts, one for each request of the server, as a
// Delphi client sends it. --timeout (default 300 s) bounds each wait for the server; a server
// that waits for a part it did not ask for makes the tool fail with a message that says so.
// A document travels without being held whole: its envelope is read piece by piece from a packed
// temporary file, the answer unpacked as it arrives and written in pieces; on a terminal, a
// document of 4 MiB or more shows its progress on stderr (--quiet: never).
//
// Exit status: 0 success; 1 failure (the server's error text goes to stderr exactly as
// received); 2 bad usage; 3 a negative answer (no certificate matches, PIN refused).
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "datasnap/streamed_text.h"
#include "support/file_descriptor.h"

namespace zuzudid::client_tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNegative = 3;

// A failure of the tool itself (unreadable input, bad line); what() is a sentence for the user.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A string that wipes its bytes when it goes away. It is filled in place and never copied or
// moved, so no stray copy of the secret is left in freed memory.
class Secret {
 public:
  Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();
  const std::string& value() const { return value_; }
  // Replaces the value; the old bytes are wiped first.
  void assign(std::string_view value);
  // For readers that fill it in place (room for 4 KiB is reserved, so short secrets never
  // leave an old buffer behind).
  std::string& buffer() { return value_; }

 private:
  std::string value_;
};

// The first line of a file, without its line break.
void readSecretFile(const std::filesystem::path& file, Secret& out);
// One line typed on the terminal with echo off (the prompt goes to err); from a pipe, its
// first line.
void readSecretFromTerminal(const std::string& prompt, std::ostream& err, Secret& out);

// The certificate lines of a sign command: every --line as given, then the lines of the file
// (CR LF or LF; blank lines skipped). A --line that is blank or holds a line break is refused:
// the server would drop it or split it into two signatures.
std::vector<std::string> collectLines(const std::vector<std::string>& lines, const std::filesystem::path* linesFile);

// True when the line asks for a PFX file: its 7th field, the kind, present and neither "A1" nor
// "A3".
bool isPfxLine(std::string_view line);

// Puts encodedPassword into the 9th field, the password, of every PFX line whose 9th field is
// empty or missing (a line of exactly eight fields gains a ninth). Lines that carry a password
// already, store lines and lines too short to have a kind stay as they are. Returns how many
// lines were filled.
std::size_t fillPfxPasswords(std::vector<std::string>& lines, std::string_view encodedPassword);

// The lines as one text for AssinarPDF: each followed by CR LF but the last.
std::string joinLines(const std::vector<std::string>& lines);

// A file written in pieces beside target and renamed over it by commit(), so that a reader
// never sees a partial file; without commit() (a failure) nothing is left behind. Failures
// throw ToolError naming target.
class ReplacingFile {
 public:
  explicit ReplacingFile(std::filesystem::path target);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  void write(const unsigned char* data, std::size_t size);
  void commit();

 private:
  std::filesystem::path target_;
  std::string temporary_;  // empty once renamed
  support::FileDescriptor fd_;
};

// The same for bytes held whole.
void writeFileReplacing(const std::filesystem::path& target, const std::vector<unsigned char>& bytes);

// What a long transfer has done so far, on one line of a terminal, redrawn in place. Does
// nothing when not enabled.
class TransferProgress {
 public:
  TransferProgress(std::ostream& err, bool enabled) : err_(err), enabled_(enabled) {}
  ~TransferProgress() { finish(); }
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;
  void sending(std::uint64_t sent, std::uint64_t total);
  void waiting();
  void receiving(std::uint64_t received);
  // Clears the line.
  void finish();

 private:
  void show(const std::string& line);
  std::ostream& err_;
  bool enabled_;
  bool shown_ = false;
  std::string last_;
};

// Documents at least this large show their progress on a terminal.
inline constexpr std::uint64_t kProgressFromBytes = 4u << 20;

// The AssinarPDF envelope of a file as a text made piece by piece from its packed archive,
// which waits in an unnamed temporary file: sending it never holds its text whole. Each piece
// read is reported to progress.
std::shared_ptr<const datasnap::StreamedText> fileEnvelopeText(const std::filesystem::path& file,
                                                               TransferProgress& progress);

// The whole command line; argv[0] is the program name.
int runClient(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace zuzudid::client_tool
