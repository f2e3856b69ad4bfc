/*
 * Exercises IniFile on text and on disk. fromText or load parses; readString and readInteger look
 * keys up by section and key name regardless of letter case; writeString and writeInteger change
 * one line in place or append. text() or save() give the result back. The tests pin down several
 * rules: untouched bytes, CRLF endings, comments and a byte-order mark survive, and the first of
 * duplicate sections or keys wins. Names or values that would change the structure are refused.
 * save keeps the file's mode and never replaces a path it could not read.
 */
#include "support/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/test_common.h"

namespace zuzudid::support {
namespace {

using testcommon::readFile;
using testcommon::ScratchFolder;
using testcommon::writeFile;

TEST(IniFile, WritingOneKeyKeepsEverythingElseOfTheFile) {
  const std::string original =
      "; shared by the family's programs\r\n"
      "[Geral]\r\n"
      "Empresa=12\r\n"
      "\r\n"
      "[SEQ]\r\n"
      "Outro = x\r\n"
      "Temp=41\r\n"
      "\r\n"
      "[Fim]\r\n"
      "Chave=valor=com=iguais\r\n";
  IniFile ini = IniFile::fromText(original);
  ini.writeInteger("SEQ", "Temp", 42);
  std::string expected = original;
  // 7 is the length of "Temp=41". Only that value changes; CRLF endings and the spacing of "Outro
  // = x" stay byte for byte.
  expected.replace(expected.find("Temp=41"), 7, "Temp=42");
  EXPECT_EQ(ini.text(), expected);

  ini.writeString("seq", "Novo", "1");  // section names ignore letter case
  // The new key lands after the section's last key, before the blank line that ends the section,
  // and takes the file's CRLF ending.
  EXPECT_EQ(ini.text(),
            "; shared by the family's programs\r\n[Geral]\r\nEmpresa=12\r\n\r\n[SEQ]\r\nOutro = x\r\nTemp=42\r\n"
            "Novo=1\r\n\r\n[Fim]\r\nChave=valor=com=iguais\r\n");
  // Only the first '=' splits key from value, and spaces around both are trimmed. So "Outro = x"
  // reads "x" under the key "outro".
  EXPECT_EQ(ini.readString("Fim", "Chave", ""), "valor=com=iguais");
  EXPECT_EQ(ini.readString("SEQ", "outro", ""), "x");
}

TEST(IniFile, AMissingSectionIsAddedAtTheEnd) {
  IniFile ini = IniFile::fromText("[A]\nx=1");
  ini.writeInteger("SEQ", "Temp", 1);
  // A last line without a newline gets one before the new section is appended. The lines added
  // here end in "\n", as they do for empty text.
  EXPECT_EQ(ini.text(), "[A]\nx=1\n[SEQ]\nTemp=1\n");

  IniFile empty = IniFile::fromText("");
  empty.writeInteger("SEQ", "Temp", 42);
  EXPECT_EQ(empty.text(), "[SEQ]\nTemp=42\n");
}

TEST(IniFile, FirstSectionAndFirstKeyOfANameWin) {
  IniFile ini = IniFile::fromText("[SEQ]\nTemp=1\nTEMP=2\n[seq]\nTemp=3\n");
  EXPECT_EQ(ini.readInteger("SEQ", "Temp", 0), 1);
  ini.writeInteger("Seq", "temp", 9);
  // Only the first matching key of the first matching section changes. TEMP=2 and the later [seq]
  // section stay as they were.
  EXPECT_EQ(ini.text(), "[SEQ]\nTemp=9\nTEMP=2\n[seq]\nTemp=3\n");
  // A name spelled twice in different case is listed once, as first written.
  EXPECT_EQ(ini.sectionNames(), (std::vector<std::string>{"SEQ"}));
}

TEST(IniFile, IntegerValues) {
  struct Case {
    const char* value;
    std::int32_t expected;
  };
  // Values are trimmed and may carry a sign, a "$" or "0x" hex prefix, or surrounding double
  // quotes. For example, "$1F" reads as 31. Anything outside the int32 range, or not wholly a
  // number, gives the default -99.
  const Case cases[] = {
      {"42", 42},
      {" 7 ", 7},
      {"-3", -3},
      {"+5", 5},
      {"$1F", 31},
      {"0x10", 16},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", -99},
      {"abc", -99},
      {"12abc", -99},
      {"", -99},
      {"1.5", -99},
      {"\"8\"", 8},
  };
  for (const auto& c : cases) {
    IniFile ini = IniFile::fromText(std::string("[SEQ]\nTemp=") + c.value + "\n");
    EXPECT_EQ(ini.readInteger("SEQ", "Temp", -99), c.expected) << "value '" << c.value << "'";
  }
  // A section that lacks the key also gives the default.
  EXPECT_EQ(IniFile::fromText("[SEQ]\n").readInteger("SEQ", "Temp", -99), -99);
  EXPECT_EQ(IniFile::fromText("Temp=5\n").readInteger("SEQ", "Temp", -99), -99);  // key outside any section
}

TEST(IniFile, RefusesTextThatWouldChangeTheFileStructure) {
  IniFile ini = IniFile::fromText("[SEQ]\nTemp=1\n");
  // A newline in a value, '=' in a key, ']' in a section name, and a blank key are all refused.
  // The check below shows the text was left unchanged.
  EXPECT_THROW(ini.writeString("SEQ", "Temp", "1\n[Outra]"), std::invalid_argument);
  EXPECT_THROW(ini.writeString("SEQ", "a=b", "1"), std::invalid_argument);
  EXPECT_THROW(ini.writeString("S]Q", "Temp", "1"), std::invalid_argument);
  EXPECT_THROW(ini.writeString("SEQ", " ", "1"), std::invalid_argument);
  EXPECT_EQ(ini.text(), "[SEQ]\nTemp=1\n");
}

TEST(IniFile, SaveReplacesTheFileAndLeavesNothingBeside) {
  ScratchFolder dir;
  const std::string path = dir / "SEQTMP.INI";
  // The file starts with a UTF-8 byte-order mark and uses "\n"; both must survive the rewrite.
  writeFile(path, "\xEF\xBB\xBF[Outra]\nchave=1\n");
  ::chmod(path.c_str(), 0640);

  IniFile ini = IniFile::load(path);
  ini.writeInteger("SEQ", "Temp", 7);
  ini.save();

  EXPECT_EQ(readFile(path), "\xEF\xBB\xBF[Outra]\nchave=1\n[SEQ]\nTemp=7\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The earlier 0640 is kept. An entry count of 1 shows no temporary file was left beside the
  // saved one.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(IniFile::load(path).readInteger("SEQ", "Temp", 0), 7);
}

TEST(IniFile, MissingFileReadsEmptyAndIsCreatedOnSave) {
  ScratchFolder dir;
  // Loading an absent file gives empty text, not an error.
  IniFile ini = IniFile::load(dir / "SEQTMP.INI");
  EXPECT_EQ(ini.readInteger("SEQ", "Temp", 0), 0);
  ini.writeInteger("SEQ", "Temp", 1);
  ini.save();
  EXPECT_EQ(readFile(dir / "SEQTMP.INI"), "[SEQ]\nTemp=1\n");
}

TEST(IniFile, AFileThatCannotBeReadIsNeverOverwritten) {
  ScratchFolder dir;
  // A folder where the file should be: it cannot be read, and a rewrite must not replace it.
  const std::string path = dir / "SEQTMP.INI";
  std::filesystem::create_directory(path);
  testcommon::writeFile(path + "/inside", "keep");

  // Loading a folder reads as empty, like a missing file. save must still throw EIniFileException
  // naming the path rather than replace it.
  IniFile ini = IniFile::load(path);
  EXPECT_EQ(ini.readInteger("SEQ", "Temp", 0), 0);
  ini.writeInteger("SEQ", "Temp", 1);
  try {
    ini.save();
    FAIL() << "save() wrote over a file it could not read";
  } catch (const EIniFileException& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_EQ(readFile(path + "/inside"), "keep");
}

TEST(IniFile, SaveIntoAMissingFolderFailsWithTheFileName) {
  ScratchFolder dir;
  const std::string path = dir / "nao-existe/SEQTMP.INI";
  IniFile ini = IniFile::load(path);
  ini.writeInteger("SEQ", "Temp", 1);
  try {
    ini.save();
    FAIL() << "no error";
  } catch (const EIniFileException& e) {
    // The message must name the full path after "Unable to write to".
    EXPECT_NE(std::string(e.what()).find("Unable to write to " + path), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace zuzudid::support
