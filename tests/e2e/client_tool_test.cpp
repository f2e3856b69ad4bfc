// The client tool's own pieces: certificate lines, PFX password filling, output files, secrets,
// and the failures it reports before any server is involved.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "client_tool.h"
#include "common/test_common.h"

namespace zuzudid::client_tool {
namespace {

namespace fs = std::filesystem;

using testcommon::readFile;
using testcommon::scratchFolder;

// Fields are counted from zero, so field 8 is the ninth. fillPfxPasswords edits the lines in place
// and returns how many it changed. A line is filled only when field 6 is not a store kind, field 7
// holds a path, and field 8 is empty or absent; anything after field 8 is kept.
TEST(CertificateLines, PfxPasswordGoesIntoEmptyOrMissingField8Only) {
  struct Case {
    std::string line, expected;
  };
  const Case cases[] = {
      {"0;1;2;3;4;;PFX;/a.pfx;", "0;1;2;3;4;;PFX;/a.pfx;ENC"},              // empty 9th field, the password
      {"0;1;2;3;4;;PFX;/a.pfx", "0;1;2;3;4;;PFX;/a.pfx;ENC"},               // no 9th field
      {"0;1;2;3;4;;PFX;/a.pfx;;extra", "0;1;2;3;4;;PFX;/a.pfx;ENC;extra"},  // later fields kept
      {"0;1;2;3;4;;PFX;/a.pfx;OWN=", "0;1;2;3;4;;PFX;/a.pfx;OWN="},         // already encoded
      {"0;1;2;3;4;;a1;/a.pfx;", "0;1;2;3;4;;a1;/a.pfx;ENC"},                // "a1" is not a store kind
      {"0;1;2;3;4;user;A1;EMPRESA", "0;1;2;3;4;user;A1;EMPRESA"},           // store lines
      {"0;1;2;3;4;;A3;EMPRESA;", "0;1;2;3;4;;A3;EMPRESA;"},
      {"0;1;2;3;4;;PFX", "0;1;2;3;4;;PFX"},  // no path: left to the server
      {"x;y", "x;y"},
  };
  std::vector<std::string> lines;
  // The lines are copied so the function can rewrite them while each case keeps its original text
  // for comparison.
  for (const Case& c : cases) lines.push_back(c.line);
  // Four lines change: the empty field 8, the missing field 8, the empty field 8 followed by more
  // fields, and the lowercase "a1" line. The encoded field, both store lines, the line with no
  // path and the short line stay as they were.
  EXPECT_EQ(fillPfxPasswords(lines, "ENC"), 4u);
  // The original line is printed with any failure, so the failing case can be found.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].expected) << cases[i].line;
}

// Lines given as options come first and file lines after them. Empty or whitespace-only lines in
// the file are dropped, and both CRLF and LF end a line.
TEST(CertificateLines, CollectedFromOptionsThenFileAndJoinedWithCrLf) {
  const fs::path dir = scratchFolder("lines");
  // Binary mode keeps the "\r\n" as written. The file holds a CRLF line, an empty line, a line of
  // spaces, and a last line with no line break.
  std::ofstream(dir / "lines.txt", std::ios::binary) << "2;0;0;1;1;;A1;B\r\n\r\n   \n3;0;0;1;1;;A1;C";
  const fs::path file = dir / "lines.txt";
  const auto lines = collectLines({"1;0;0;1;1;;A1;A"}, &file);
  EXPECT_EQ(lines, (std::vector<std::string>{"1;0;0;1;1;;A1;A", "2;0;0;1;1;;A1;B", "3;0;0;1;1;;A1;C"}));
  EXPECT_EQ(joinLines(lines), "1;0;0;1;1;;A1;A\r\n2;0;0;1;1;;A1;B\r\n3;0;0;1;1;;A1;C");
  // An empty list joins to an empty string with no separator.
  EXPECT_EQ(joinLines({}), "");

  // An option line that holds a line break is refused rather than split into two lines.
  EXPECT_THROW(collectLines({"1;0;0;1;1;;A1;A\n2;0;0;1;1;;A1;B"}, nullptr), ToolError);
  // A blank option line is an error, even though blank lines in a file are skipped.
  EXPECT_THROW(collectLines({"1;0;0;1;1;;A1;A", " "}, nullptr), ToolError);
  const fs::path missing = dir / "missing.txt";
  // A lines file that cannot be opened is reported as a ToolError, even when there are no option
  // lines.
  EXPECT_THROW(collectLines({}, &missing), ToolError);
}

TEST(OutputFile, AppearsWholeAndFailureLeavesNothing) {
  const fs::path dir = scratchFolder("output");
  const fs::path target = dir / "out.pdf";
  // An existing target proves that writeFileReplacing replaces it.
  std::ofstream(target) << "old";
  writeFileReplacing(target, {'%', 'P', 'D', 'F'});
  EXPECT_EQ(readFile(target), "%PDF");
  // Exactly one entry is left in the folder, the target itself, so no temporary file stays beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // The parent folder does not exist. The write must fail without creating that folder.
  EXPECT_THROW(writeFileReplacing(dir / "no-such-folder" / "out.pdf", {'x'}), ToolError);
  EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
}

TEST(Secrets, FirstLineOfTheFileWithoutItsLineBreak) {
  const fs::path dir = scratchFolder("secret");
  // Binary mode lets the "\r" reach the reader. Only "12 34" must come back, with its inner space
  // kept and the second line ignored.
  std::ofstream(dir / "pin", std::ios::binary) << "12 34\r\nsecond line\n";
  Secret pin;
  readSecretFile(dir / "pin", pin);
  EXPECT_EQ(pin.value(), "12 34");
  Secret none;
  // A missing file throws. The Secret passed in is not checked afterwards.
  EXPECT_THROW(readSecretFile(dir / "missing", none), ToolError);
}

// Failures the tool finds before talking to any server: a clear message, exit status 1 or 2,
// and no output file.
TEST(ClientCommand, LocalFailuresAreReportedAndWriteNothing) {
  const fs::path dir = scratchFolder("command");
  const std::string out = (dir / "out.pdf").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Each case pairs arguments with the exit status and a piece of the stderr text. In the second
  // case the error must mention the line break, even though the input file is missing too. A port
  // of 70000 and an empty argument list are usage errors.
  const Case cases[] = {
      {{"sign", (dir / "missing.pdf").string(), out, "--name", "N"}, kExitFailure, "Cannot open file \""},
      {{"sign", (dir / "missing.pdf").string(), out, "--name", "N", "--line", "a\nb"}, kExitFailure, "line break"},
      {{"sign", (dir / "missing.pdf").string(), out}, kExitUsage, "--name"},
      {{"validate-pin", "01", "--pin-file", (dir / "missing").string()}, kExitFailure, "Cannot read"},
      {{"--port", "70000", "list"}, kExitUsage, "70000"},
      {{}, kExitUsage, "subcommand"},
  };
  for (const Case& c : cases) {
    // argv[0] is the program name, so runClient parses the arguments the way main would.
    std::vector<std::string> args{"zuzudid-client"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The char pointers point into args, which lives until after runClient returns.
    for (auto& a : args) argv.push_back(a.data());
    std::ostringstream o, e;
    EXPECT_EQ(runClient(static_cast<int>(argv.size()), argv.data(), o, e), c.status) << e.str();
    EXPECT_NE(e.str().find(c.message), std::string::npos) << e.str();
    // The output path is checked after every case, so no failure may create it.
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace zuzudid::client_tool
