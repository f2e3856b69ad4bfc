/*
 * Tests the certificate log, which appends timestamped CR LF lines to a file in the given folder
 * only while one of two switch files exists there. Each test builds a scratch folder, creates or
 * removes the switch files, writes through CertificateLog and reads the file back. Lines are split
 * with crlfLines and matched against kLine. The tests cover checking the switch on every write,
 * the encoding of new and existing files, line breaks inside a message, failures to read or write
 * the file, and threads and forked processes sharing one file.
 */
#include "certificates/core/certificate_log.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace zuzudid::certificates {
namespace {

using testing::readFile;
using testing::scratchFolder;
using testing::writeFile;

// Matches one log line: a two-digit, two-digit, four-digit date, a time and a dash, with the
// message captured in group 1 so tests can compare it exactly.
const std::regex kLine(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d - (.*))");

// Splits CR LF terminated lines; every line must end in CR LF.
std::vector<std::string> crlfLines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "unterminated line";
    // Stops at an unterminated tail so partial text is never returned as a line; the EXPECT above
    // has already recorded the failure.
    if (end == std::string::npos) break;
    lines.push_back(content.substr(start, end - start));
    // Skips the two bytes of CR LF; content that ends exactly on a CR LF leaves start equal to
    // size and ends the loop.
    start = end + 2;
  }
  return lines;
}

TEST(CertificateLog, OffWithoutSwitchFile) {
  auto folder = scratchFolder("log");
  CertificateLog log(folder);
  EXPECT_FALSE(log.active());
  log.write("nada");
  // With no switch file, write creates nothing, and the following steps show it also leaves an
  // existing file untouched.
  EXPECT_FALSE(std::filesystem::exists(log.file()));
  writeFile(log.file(), "antigo\r\n");
  log.write("nada");
  EXPECT_EQ(readFile(log.file()), "antigo\r\n");
}

TEST(CertificateLog, EitherSwitchFileTurnsItOn) {
  for (const char* switchFile : {"esocialdebug.zeq", "reinfdebug.zeq"}) {
    auto folder = scratchFolder(switchFile);
    CertificateLog log(folder);
    // The switch is created after the log is built, so active() and write must look for it at call
    // time rather than once in the constructor.
    writeFile(folder / switchFile, "");
    EXPECT_TRUE(log.active());
    log.write("Iniciando CalcHash - Assina: True");
    auto lines = crlfLines(readFile(log.file()));
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
    EXPECT_EQ(m[1], "Iniciando CalcHash - Assina: True");
    // Removing the switch stops the log at the next line.
    std::filesystem::remove(folder / switchFile);
    log.write("depois");
    // Still one line: the write made after the switch was removed added nothing.
    EXPECT_EQ(crlfLines(readFile(log.file())).size(), 1u);
  }
}

TEST(CertificateLog, NewFileIsWindows1252WithoutMark) {
  auto folder = scratchFolder("ansi");
  writeFile(folder / "esocialdebug.zeq", "");
  CertificateLog log(folder);
  log.write("Certificado A3 não está conectado");
  std::string content = readFile(log.file());
  EXPECT_NE(content.find("Certificado A3 n\xE3o est\xE1 conectado\r\n"), std::string::npos);
  // A new file must not start with the UTF-8 byte-order mark.
  EXPECT_NE(content.substr(0, 3), "\xEF\xBB\xBF");
}

TEST(CertificateLog, KeepsTheFilesEncodingAndMark) {
  struct Case {
    std::string name, existing, expectedTail;
  };
  // Each case starts the file with a given mark (UTF-8, UTF-16 in both byte orders) or with none,
  // and expects the old bytes kept and the new message appended in that same encoding.
  const std::vector<Case> cases = {
      {"utf8", "\xEF\xBB\xBFlinha antiga\r\n", "ção\r\n"},
      {"utf16le", std::string("\xFF\xFEo\0k\0\r\0\n\0", 10), std::string("\xE7\0\xE3\0o\0\r\0\n\0", 10)},
      {"utf16be", std::string("\xFE\xFF\0o\0k\0\r\0\n", 10), std::string("\0\xE7\0\xE3\0o\0\r\0\n", 10)},
      {"ansi", "linha antiga\r\n", "\xE7\xE3o\r\n"},
  };
  for (const auto& c : cases) {
    auto folder = scratchFolder(c.name);
    writeFile(folder / "reinfdebug.zeq", "");
    CertificateLog log(folder);
    // The file is written after construction but before the write, so the encoding is decided from
    // the file's content at write time.
    writeFile(log.file(), c.existing);
    log.write("ção");
    std::string content = readFile(log.file());
    EXPECT_EQ(content.substr(0, c.existing.size()), c.existing) << c.name;
    ASSERT_GE(content.size(), c.expectedTail.size());
    EXPECT_EQ(content.substr(content.size() - c.expectedTail.size()), c.expectedTail) << c.name;
  }
}

TEST(CertificateLog, LineBreaksInsideTheMessageBecomeLines) {
  auto folder = scratchFolder("breaks");
  writeFile(folder / "esocialdebug.zeq", "");
  CertificateLog log(folder);
  writeFile(log.file(), "sem quebra no fim");
  // The lone CR splits the message: the first part gets the stamp and the rest is its own line
  // without one. Because the old content lacked a final CR LF, one is added before the stamped
  // line, giving three lines.
  log.write("Erro: 5\rAcesso negado.");
  auto lines = crlfLines(readFile(log.file()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "sem quebra no fim");
  EXPECT_TRUE(std::regex_match(lines[1], kLine));
  EXPECT_EQ(lines[2], "Acesso negado.");
}

TEST(CertificateLog, UnreadableFileFailsTheCaller) {
  auto folder = scratchFolder("unreadable");
  writeFile(folder / "esocialdebug.zeq", "");
  CertificateLog log(folder);
  // A directory at the log path cannot be opened for reading, and the test expects write to report
  // this as std::system_error.
  std::filesystem::create_directory(log.file());  // cannot be read as a file
  EXPECT_THROW(log.write("linha"), std::system_error);
}

TEST(CertificateLog, FailedWriteLosesOnlyTheLine) {
  auto folder = scratchFolder("full");
  writeFile(folder / "esocialdebug.zeq", "");
  CertificateLog log(folder);
  // Writes to /dev/full fail for lack of space; the test expects that failure to be swallowed,
  // losing only the line.
  std::filesystem::create_symlink("/dev/full", log.file());
  EXPECT_NO_THROW(log.write("linha"));
}

TEST(CertificateLog, ConcurrentWritersLoseNoLine) {
  auto folder = scratchFolder("concurrent");
  writeFile(folder / "esocialdebug.zeq", "");
  CertificateLog log(folder);
  // Two forked processes and four threads each write 50 lines, so 300 lines are expected.
  constexpr int kProcesses = 2, kThreads = 4, kLines = 50;

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child writes through its own copy of log and leaves with _exit, so no test teardown
      // or static destructors run in the child.
      for (int i = 0; i < kLines; ++i) log.write("processo " + std::to_string(p) + " linha " + std::to_string(i));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.write("thread " + std::to_string(t) + " linha " + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto lines = crlfLines(readFile(log.file()));
  // (2 + 4) * 50 = 300 complete lines; a torn or interleaved write would break this count or the
  // regex below.
  EXPECT_EQ(lines.size(), std::size_t((kProcesses + kThreads) * kLines));
  std::set<std::string> seen;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    seen.insert(m[1]);
  }
  // Every message is distinct, so equal sizes mean no line was duplicated or merged with another.
  EXPECT_EQ(seen.size(), lines.size());
}

}  // namespace
}  // namespace zuzudid::certificates
