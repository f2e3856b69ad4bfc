// Secrets typed or read from a file: kept in one buffer, wiped when done.
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "client_tool.h"

namespace zuzudid::client_tool {

namespace {
// Reserved by every Secret, so a typical line fits in place and the string never reallocates,
// which would leave an unwiped copy of the old bytes.
constexpr std::size_t kSecretRoom = 4096;

void wipe(std::string& s) {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler cannot optimize away; clear keeps
  // the capacity, so the buffer is reused.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Reads one line into out's buffer, without CR or LF at its end.
void readLine(std::istream& in, Secret& out) {
  std::string& buffer = out.buffer();
  // The previous secret is erased before getline can overwrite or regrow it.
  wipe(buffer);
  std::getline(in, buffer);
  while (!buffer.empty() && (buffer.back() == '\r' || buffer.back() == '\n')) buffer.pop_back();
}
}  // namespace

Secret::Secret() { value_.reserve(kSecretRoom); }

Secret::~Secret() { wipe(value_); }

void Secret::assign(std::string_view value) {
  wipe(value_);
  value_.assign(value);
}

void readSecretFile(const std::filesystem::path& file, Secret& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ToolError("Cannot read " + file.string() + ": " + std::strerror(errno) + ".");
  readLine(in, out);
  // Only a read error counts: an empty file sets failbit, not badbit, and yields an empty secret.
  if (in.bad()) throw ToolError("Cannot read " + file.string() + ".");
}

void readSecretFromTerminal(const std::string& prompt, std::ostream& err, Secret& out) {
  // Only a terminal gets the prompt and echo switched off; from a pipe the first line is read
  // silently.
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  bool quiet = false;
  if (terminal) {
    err << prompt << std::flush;
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios noEcho = saved;
      noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &noEcho) == 0;
    }
    // Refuses rather than let the secret show as it is typed.
    if (!quiet) throw ToolError("Cannot turn off the terminal's echo; give the secret in a file instead.");
  }
  readLine(std::cin, out);
  if (quiet) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // Echo was off, so the user's Enter left the cursor on the prompt line.
    err << "\n";
  }
  // Fails only when getline extracted nothing at all, such as end of input; an empty line typed
  // with Enter is accepted.
  if (std::cin.fail()) throw ToolError("Nothing was typed.");
}

}  // namespace zuzudid::client_tool
