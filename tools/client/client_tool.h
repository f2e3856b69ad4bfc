#pragma once
// zuzudid-client: calls the five methods of TZuzuDIDMetodos on a running server and signs a PDF
// end to end.
//
//   zuzudid-client [--host H] [--port P] [--timeout SECONDS] list
//   zuzudid-client info NAME            zuzudid-client info-first NAME
//   zuzudid-client validate-pin SERIAL [--pin-file F]
//   zuzudid-client sign IN.pdf OUT.pdf --name N (--line L ... | --lines-file F) [--pfx-password-file F]
//
// Secrets never come from the command line: a PIN or PFX password is read from the first line
// of a file or typed on the terminal without echo, and travels encoded with the password codec
// under the PASSWORD_KEY setting (zuzudid.conf beside the executable, ZUZUDID_PASSWORD_KEY),
// read the way the server reads it, so that both agree by default.
//
// A value too long for one message goes in parts, one for each request of the server, as a
// Delphi client sends it. --timeout (default 300 s) bounds each wait for the server; a server
// that waits for a part it did not ask for makes the tool fail with a message that says so.
//
// Exit status: 0 success; 1 failure (the server's error text goes to stderr exactly as
// received); 2 bad usage; 3 a negative answer (no certificate matches, PIN refused).
#include <filesystem>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// Writes bytes to a new file beside target and renames it over target, so that a reader never
// sees a partial file and a failure leaves nothing behind.
void writeFileReplacing(const std::filesystem::path& target, const std::vector<unsigned char>& bytes);

// The whole command line; argv[0] is the program name.
int runClient(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace zuzudid::client_tool
