/*
 * Tests TApplicationUtil and the shared helpers behind it: version comparison, lookup of
 * executable switches, file versions read from a PE resource, an ELF package note or the dpkg
 * database, executable kinds, regional settings drawn from locale variables, and date text. PE
 * images are built into scratch folders. readelf, dpkg-query, strftime and /proc/self/cmdline act
 * as outside witnesses of the expected values. Locale tests set variables through
 * ScopedLocaleEnvironment and read the log through ScopedLogCapture, and those that need
 * pt_BR.UTF-8 first pass through ZUZUDID_REQUIRE_LOCALE.
 */
#include "shared/application_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>

#include "common/child_process.h"
#include "common/test_common.h"
#include "locale_environment.h"
#include "pe_builder.h"
#include "shared/date_time_text.h"
#include "shared/executable_file.h"
#include "shared/package_database.h"
#include "shared/regional_settings.h"
#include "support/log.h"

namespace zuzudid::shared {
namespace {

using A = TApplicationUtil;

// fVersaoMaior is true when the new version is greater, comparing part by part as numbers: "2.9"
// to "2.10" is true since 10 > 9, "1.0" to "1.0.0" is true because the longer one wins on an equal
// prefix, and "1.x" counts below "1.1".
TEST(VersaoMaior, ComparesPartByPart) {
  struct Case {
    const char* oldV;
    const char* newV;
    const char* sep;
    bool greater;
  } cases[] = {{"1.0", "1.0.0", ".", true}, {"1.0.0", "1.0", ".", false},   {"2.10", "2.9", ".", false},
               {"2.9", "2.10", ".", true},  {"1.2.3", "1.2.3", ".", false}, {"1.x", "1.1", ".", true},
               {"1-5", "1-4", "-", false},  {"", "1", ".", true},           {"3.0.0.1", "3.0.0.0", ".", false}};
  // The streamed pair names the failing case in the message.
  for (const auto& c : cases)
    EXPECT_EQ(A::fVersaoMaior(c.oldV, c.newV, c.sep), c.greater) << c.oldV << " -> " << c.newV;
}

TEST(Parametros, FoundWithoutRegardToCase) {
  const std::vector<std::string> params = {"/silent", "CNPJ=123=extra", "Modo=Teste", "/X"};
  // Matching ignores case but needs the whole switch, so "/sil" does not match "/silent".
  EXPECT_TRUE(A::fTemParametroEXE("/SILENT", params));
  EXPECT_FALSE(A::fTemParametroEXE("/sil", params));
  // The index counts from 1: "/X" is the fourth entry and gives 4, while an absent switch gives
  // -1.
  EXPECT_EQ(A::fIndiceParametroEXE("/x", params), 4);
  EXPECT_EQ(A::fIndiceParametroEXE("/absent", params), -1);
  // A name is matched against the text before "=" regardless of case, so "modo" finds
  // "Modo=Teste".
  EXPECT_EQ(A::fGetParametroExe("modo", params), "Teste");
  EXPECT_EQ(A::fGetParametroExe("cnpj", params), "123");  // up to a second "="
  EXPECT_EQ(A::fGetParametroExe("silent", params), "");   // matches but has no "="
  EXPECT_EQ(A::fGetParametroExe("absent", params), "");
}

TEST(Parametros, ThisProcessHasItsOwnArguments) {
  // The test runner is started without "--no-such-switch".
  EXPECT_FALSE(A::fTemParametroEXE("--no-such-switch"));
  // /proc/self/cmdline ends every argument, the program name included, with a NUL, so the NUL
  // count is one more than processParameters, which leaves the program name out.
  EXPECT_EQ(A::processParameters().size() + 1, [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), {});
    return static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '\0'));
  }());
}

// getVersaoArquivo gives the four numbers of a PE version resource joined by dots, such as 5, 1,
// 2600, 7 giving "5.1.2600.7", and "" when the image has no resource or only an icon resource.
TEST(VersaoArquivo, ReadsTheVersionResource) {
  const auto dir = testcommon::scratchFolder("version");
  struct Case {
    const char* name;
    testing::PeSpec spec;
    const char* version;
  } cases[] = {
      {"x64.exe", {true, 0x8664, false, true, 5, 1, 2600, 7}, "5.1.2600.7"},
      {"x86.exe", {false, 0x14C, false, true, 2, 0, 0, 65535}, "2.0.0.65535"},
      {"lib.dll", {true, 0x8664, true, true, 1, 2, 3, 4}, "1.2.3.4"},
      {"noversion.exe", {true, 0x8664, false, false}, ""},
      {"icononly.exe", {true, 0x8664, false, true, 1, 2, 3, 4, 3 /* RT_ICON */}, ""},
  };
  for (const auto& c : cases) {
    testing::writePe(dir / c.name, c.spec);
    EXPECT_EQ(A::getVersaoArquivo((dir / c.name).string()), c.version) << c.name;
  }
  // Not PE files at all.
  std::ofstream(dir / "text.exe") << "MZ but nothing else";
  EXPECT_EQ(A::getVersaoArquivo((dir / "text.exe").string()), "");
  EXPECT_EQ(A::getVersaoArquivo("/proc/self/exe"), "");  // an ELF file of no package, without a note
  EXPECT_EQ(A::getVersaoArquivo((dir / "missing.exe").string()), "");
  // A damaged one: the resource pointer runs past the end.
  auto bytes = testing::buildPe({});
  // The image from buildPe with the default spec is cut to 0x260 bytes; the reader must give ""
  // instead of reading outside the file.
  bytes.resize(0x260);
  std::ofstream(dir / "cut.exe", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 0x260);
  EXPECT_EQ(A::getVersaoArquivo((dir / "cut.exe").string()), "");
}

// readelf is the outside witness that the note is there and what it says.
TEST(FileVersion, AnElfFileGivesTheVersionOfItsPackageNote) {
  // zuzudid_versioned_elf is a test binary built with a package note whose JSON carries the
  // version "1:2.7.1-3".
  const std::string elf = testcommon::binPath("zuzudid_versioned_elf");
  const auto readelf = testcommon::runCommand({"readelf", "-n", elf});
  ASSERT_NE(readelf.output.find("\"version\":\"1:2.7.1-3\""), std::string::npos) << readelf.output;
  EXPECT_EQ(readElfPackageVersion(elf), "1:2.7.1-3");
  EXPECT_EQ(A::getVersaoArquivo(elf), "2.7.1.0");
  EXPECT_EQ(readElfPackageVersion("/proc/self/exe"), std::nullopt);
  const auto dir = testcommon::scratchFolder("elfnote");
  // The ELF magic plus two bytes is far shorter than a header, and reading it must give nullopt
  // rather than fail.
  std::ofstream(dir / "short") << "\x7F"
                                  "ELF\x02\x01";
  EXPECT_EQ(readElfPackageVersion(dir / "short"), std::nullopt);
}

// dpkg-query is the outside witness of who owns the file and at which version; on a merged-/usr
// system dpkg knows ls as /bin/ls only.
TEST(FileVersion, AFileOfAnInstalledPackageGivesThePackageVersion) {
  const auto owner = testcommon::runCommand({"dpkg-query", "-S", "/bin/ls"});
  ASSERT_EQ(owner.status, 0) << owner.output;
  // dpkg-query -S prints the owner before the first colon, followed by the path.
  const std::string package = owner.output.substr(0, owner.output.find(':'));
  const auto version = testcommon::runCommand({"dpkg-query", "-W", "-f=${Version}", package});
  ASSERT_EQ(version.status, 0) << version.output;
  // Both spellings must find the same owner even though dpkg lists only one of them.
  for (const char* path : {"/bin/ls", "/usr/bin/ls"}) {
    const auto found = dpkg::PackageDatabase().owner(path);
    ASSERT_TRUE(found.has_value()) << path;
    EXPECT_EQ(found->name, package) << path;
    EXPECT_EQ(found->version, version.output) << path;
    // A packaged file's version is its package version in four-number form.
    EXPECT_EQ(A::getVersaoArquivo(path), fourNumberVersion(version.output)) << path;
  }
  EXPECT_NE(A::getVersaoArquivo("/usr/bin/ls"), "");
}

TEST(FileVersion, OwnersFromTheFileLists) {
  const auto root = testcommon::scratchFolder("dpkg-lists");
  std::filesystem::create_directories(root / "info");
  // The status file has three stanzas; velho only has config files left, so installed() counts
  // two.
  std::ofstream(root / "status") << "Package: libfoo1\nStatus: install ok installed\nArchitecture: amd64\n"
                                    "Version: 3.0.11-1~deb12u2\n\n"
                                    "Package: foo\nStatus: install ok installed\nArchitecture: all\nVersion: 0.9\n\n"
                                    "Package: velho\nStatus: deinstall ok config-files\nVersion: 1.0\n";
  // The list file's name carries the architecture, as with multi-arch packages, and "/." and
  // "/usr" are directory entries the lookup is not asked about.
  std::ofstream(root / "info/libfoo1:amd64.list") << "/.\n/usr\n/usr/lib/libfoo.so.1\n";
  std::ofstream(root / "info/foo.list") << "/opt/foo\n/opt/foo/bin/foo\n";
  std::ofstream(root / "info/velho.list") << "/opt/velho/velho\n";
  const dpkg::PackageDatabase db(root);
  ASSERT_EQ(db.installed().size(), 2u);
  EXPECT_EQ(db.owner("/opt/foo/bin/foo")->name, "foo");
  // The ".." is resolved before the lookup, so this path reaches foo's own file.
  EXPECT_EQ(db.owner("/opt/foo/bin/../bin/foo")->version, "0.9");
  const auto lib = db.owner("/usr/lib/libfoo.so.1");
  ASSERT_TRUE(lib.has_value());
  EXPECT_EQ(lib->name, "libfoo1");
  EXPECT_EQ(lib->architecture, "amd64");
  EXPECT_EQ(fourNumberVersion(lib->version), "3.0.11.0");
  EXPECT_FALSE(db.owner("/opt/velho/velho").has_value());  // removed: only its configuration is left
  EXPECT_FALSE(db.owner("/opt/foo/bin/bar").has_value());
}

TEST(FileVersion, PackageVersionsAsFourNumbers) {
  struct Case {
    const char* version;
    const char* four;
  } cases[] = {{"9.1-1", "9.1.0.0"},
               {"1:2.36-9+deb12u4", "2.36.0.0"},
               {"2.0.1-3.fc38", "2.0.1.0"},
               {"1.2rc1", "1.2.0.0"},
               {"1.2.3.4.5", "1.2.3.4"},
               {"007.08", "7.8.0.0"},
               {"20230101", "20230101.0.0.0"},
               {"1.2-beta-3", "1.2.0.0"},
               {"12.2.0", "12.2.0.0"},
               {"abc", ""},
               {"", ""},
               {"2:", ""}};
  for (const auto& c : cases) EXPECT_EQ(fourNumberVersion(c.version), c.four) << c.version;
}

// executableKind tells PE32+, PE32 and 64-bit ELF apart and gives None for the DLL and the
// two-byte file; the test runner is expected to be an x86-64 ELF.
TEST(ExecutableBytes, PeAndElfMachines) {
  const auto dir = testcommon::scratchFolder("machine");
  testing::writePe(dir / "x64.exe", {true, 0x8664});
  testing::writePe(dir / "x86.exe", {false, 0x14C});
  testing::writePe(dir / "x64.dll", {true, 0x8664, true});
  std::ofstream(dir / "short") << "MZ";
  EXPECT_TRUE(isPeX64(dir / "x64.exe"));
  EXPECT_FALSE(isPeX64(dir / "x86.exe"));
  EXPECT_FALSE(isPeX64(dir / "short"));
  EXPECT_FALSE(isPeX64("/proc/self/exe"));
  EXPECT_TRUE(isElfX86_64("/proc/self/exe"));
  EXPECT_FALSE(isElfX86_64(dir / "x64.exe"));
  EXPECT_EQ(executableKind(dir / "x64.exe"), ExecutableKind::Pe32Plus);
  EXPECT_EQ(executableKind(dir / "x86.exe"), ExecutableKind::Pe32);
  EXPECT_EQ(executableKind(dir / "x64.dll"), ExecutableKind::None);
  EXPECT_EQ(executableKind("/proc/self/exe"), ExecutableKind::Elf64);
  EXPECT_EQ(executableKind(dir / "short"), ExecutableKind::None);
}

constexpr const char* kBrazil = "pt_BR.UTF-8";

TEST(RegionalSettings, ABrazilianMachineHasTheExpectedSettings) {
  ZUZUDID_REQUIRE_LOCALE(kBrazil);
  const testing::ScopedLocaleEnvironment env({{"LANG", kBrazil}});
  // Under LANG=pt_BR.UTF-8 the settings read from the locale equal expectedRegionalSettings, so
  // the check returns true and logs exactly one line.
  EXPECT_EQ(currentRegionalSettings(), expectedRegionalSettings());
  support::ScopedLogCapture log;
  EXPECT_TRUE(A::checaInformacoesRegionaisCorretas());
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].text, "TApplicationUtil.checaInformacoesRegionaisCorretas: Informações corretas");
}

TEST(RegionalSettings, TheCLocaleMakesNoChoiceAndGivesTheDefaults) {
  // C, C.UTF-8, POSIX and no locale variables at all each give defaultRegionalSettings, which the
  // check reports as incorrect.
  for (const char* c : {"C", "C.UTF-8", "POSIX"}) {
    const testing::ScopedLocaleEnvironment env({{"LANG", c}});
    EXPECT_EQ(currentRegionalSettings(), defaultRegionalSettings()) << c;
  }
  const testing::ScopedLocaleEnvironment nothing({});
  EXPECT_EQ(currentRegionalSettings(), defaultRegionalSettings());
  support::ScopedLogCapture log;
  EXPECT_FALSE(A::checaInformacoesRegionaisCorretas());
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].text, "TApplicationUtil.checaInformacoesRegionaisCorretas: Informações incorretas");
}

TEST(RegionalSettings, ALocaleThatIsNotInstalledGivesTheDefaults) {
  // A locale that is not installed falls back to the defaults rather than failing.
  const testing::ScopedLocaleEnvironment env({{"LANG", "xx_YY.UTF-8"}});
  EXPECT_EQ(currentRegionalSettings(), defaultRegionalSettings());
}

// Dates follow LC_TIME and separators LC_NUMERIC, LC_ALL over both, LANG under both.
TEST(RegionalSettings, EachPartFollowsItsOwnCategory) {
  ZUZUDID_REQUIRE_LOCALE(kBrazil);
  const auto br = expectedRegionalSettings();
  const auto us = defaultRegionalSettings();
  {
    // Only LC_TIME is Brazilian, so dates and times follow it while the separators keep the
    // defaults; the AM symbol also follows LC_TIME and is empty.
    const testing::ScopedLocaleEnvironment env({{"LANG", "C"}, {"LC_TIME", kBrazil}});
    const auto s = currentRegionalSettings();
    EXPECT_EQ(s.shortDateFormat, br.shortDateFormat);
    EXPECT_EQ(s.timeFormat, br.timeFormat);
    EXPECT_EQ(s.shortTimeFormat, br.shortTimeFormat);
    EXPECT_EQ(s.amSymbol, "");
    EXPECT_EQ(s.decimalSeparator, us.decimalSeparator);
    EXPECT_EQ(s.thousandSeparator, us.thousandSeparator);
  }
  {
    // LC_NUMERIC=C overrides LANG for the separators alone.
    const testing::ScopedLocaleEnvironment env({{"LANG", kBrazil}, {"LC_NUMERIC", "C"}});
    const auto s = currentRegionalSettings();
    EXPECT_EQ(s.shortDateFormat, br.shortDateFormat);
    EXPECT_EQ(s.decimalSeparator, ".");
  }
  {
    // LC_ALL wins over both category variables, so every part is Brazilian.
    const testing::ScopedLocaleEnvironment env({{"LC_ALL", kBrazil}, {"LC_NUMERIC", "C"}, {"LC_TIME", "C"}});
    EXPECT_EQ(currentRegionalSettings(), br);
  }
}

// Each strftime format, turned into the family's letters, writes what strftime writes.
TEST(RegionalSettings, StrftimeFormatsInTheFamilysLetters) {
  struct Case {
    const char* strftime;
    const char* family;
  } cases[] = {
      {"%d/%m/%Y", "dd/MM/yyyy"},
      {"%m/%d/%y", "MM/dd/yy"},
      {"%d.%m.%Y", "dd.MM.yyyy"},
      {"%Y-%m-%d", "yyyy-MM-dd"},
      {"%F", "yyyy-MM-dd"},
      {"%D", "MM/dd/yy"},
      {"%T", "HH:mm:ss"},
      {"%H:%M:%S", "HH:mm:ss"},
      {"%I:%M:%S %p", "hh:mm:ss tt"},
      {"%r", "hh:mm:ss tt"},
      {"%R", "HH:mm"},
      {"%d de %m", "dd 'd''e' MM"},
      {"%Od/%Om/%EY", "dd/MM/yyyy"},
      {"%Y\xE5\xB9\xB4%m", "yyyy\xE5\xB9\xB4MM"},
  };
  const auto us = defaultRegionalSettings();
  // The same instant, 2024-01-05 14:07:09, is given both as TDateTime and as std::tm, where
  // tm_year counts from 1900 and tm_mon from 0.
  const TDateTime t = *text::encodeDateTime({2024, 1, 5, 14, 7, 9, 0});
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  for (const auto& c : cases) {
    EXPECT_EQ(formatFromStrftime(c.strftime), c.family) << c.strftime;
    char expected[64];
    ASSERT_GT(std::strftime(expected, sizeof expected, c.strftime, &tm), 0u);  // the C locale's %p: "PM"
    // Formatting with the default settings must match strftime in the C locale, so "%I:%M:%S %p"
    // gives "02:07:09 PM".
    EXPECT_EQ(formatDateTime(c.family, t, us), expected) << c.strftime;
  }
}

TEST(RegionalSettings, ChangingThemIsNotAvailableAndSaysSo) {
  const testing::ScopedLocaleEnvironment env({{"LANG", "C"}});
  support::ScopedLogCapture log;
  // Changing the settings is not available on Linux: the call returns false, logs one line and
  // leaves the settings as they were.
  EXPECT_FALSE(A::trocaInformacoesRegionaisParaCorretas());
  ASSERT_EQ(log.entries().size(), 1u);
  const std::string text = log.entries()[0].text;
  // rfind with position 0 tries only the start, so a result of 0 means the text begins with this
  // prefix.
  EXPECT_EQ(text.rfind("TApplicationUtil.trocaInformacoesRegionaisParaCorretas: Não foi possível efetuar a troca. "
                       "Resultado: 50 (não disponível no Linux",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("LANG=pt_BR.UTF-8"), std::string::npos) << text;
  EXPECT_EQ(currentRegionalSettings(), defaultRegionalSettings());  // nothing changed
}

TEST(DateText, FormatsAndReadsUnderSettings) {
  const auto br = expectedRegionalSettings();
  const auto us = defaultRegionalSettings();
  const TDateTime t = *text::encodeDateTime({2024, 3, 7, 14, 5, 9, 0});
  // Brazilian dates put the day first and pad both day and month, while the defaults put the month
  // first unpadded and use a 12-hour clock with PM.
  EXPECT_EQ(dateToStr(t, br), "07/03/2024");
  EXPECT_EQ(dateToStr(t, us), "3/7/2024");
  EXPECT_EQ(dateTimeToStr(t, br), "07/03/2024 14:05:09");
  EXPECT_EQ(dateTimeToStr(t, us), "3/7/2024 2:05:09 PM");
  EXPECT_EQ(dateTimeToStr(*text::encodeDateTime({2024, 3, 7}), br), "07/03/2024");  // midnight: no time
  struct Case {
    const char* text;
    bool brazilian;
    bool ok;
    text::DateTimeParts parts;
  } cases[] = {{"07/03/2024 14:05:09", true, true, {2024, 3, 7, 14, 5, 9}},
               {"3/7/2024 2:05:09 PM", false, true, {2024, 3, 7, 14, 5, 9}},
               {"3/7/2024 12:00:00 AM", false, true, {2024, 3, 7, 0, 0, 0}},
               {"07/03/2024", true, true, {2024, 3, 7}},
               {"31/02/2024", true, false, {}},
               {"07-03-2024", true, false, {}},
               {"07/03/2024 25:00", true, false, {}},
               {"yesterday", true, false, {}},
               {"", true, false, {}}};
  // Brazilian text reads day first and default text month first; 31 February, dashes, hour 25, a
  // word or an empty string all fail, and "12:00:00 AM" reads as hour 0.
  for (const auto& c : cases) {
    const auto v = strToDateTime(c.text, c.brazilian ? br : us);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(*v, *text::encodeDateTime(c.parts)) << c.text;
    }
  }
}

// The offset is subtracted to reach UTC: 10:20:30-03:00 is 13:20:30, and 01:00+02:00 rolls back to
// 23:00 of the day before. Text with no offset is taken as UTC, ".500" adds 500 ms, and month 13
// or day-first text fails.
TEST(DateText, Iso8601ToUtc) {
  struct Case {
    const char* text;
    bool ok;
    text::DateTimeParts utc;
  } cases[] = {{"2024-05-01T10:20:30Z", true, {2024, 5, 1, 10, 20, 30}},
               {"2024-05-01T10:20:30-03:00", true, {2024, 5, 1, 13, 20, 30}},
               {"2024-05-01T01:00:00+02:00", true, {2024, 4, 30, 23, 0, 0}},
               {"2024-05-01T10:20:30.500", true, {2024, 5, 1, 10, 20, 30, 500}},
               {"2024-05-01", true, {2024, 5, 1}},
               {"2024-13-01", false, {}},
               {"01/05/2024", false, {}},
               {"", false, {}}};
  for (const auto& c : cases) {
    const auto v = iso8601ToUtc(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      // TDateTime counts days, so 1e-9 is under a tenth of a millisecond and only absorbs
      // rounding.
      EXPECT_NEAR(*v, *text::encodeDateTime(c.utc), 1e-9) << c.text;
    }
  }
}

// One hour is 1.0 / 24 days. hoursBetween counts whole hours and ignores order: 1.99 hours gives
// 1, two hours given in reverse order give 2, and half an hour gives 0.
TEST(DateText, WholeHoursBetween) {
  const TDateTime t = *text::encodeDateTime({2024, 1, 1, 10, 0, 0});
  EXPECT_EQ(hoursBetween(t, t + 1.0 / 24 * 1.99), 1);
  EXPECT_EQ(hoursBetween(t + 1.0 / 24 * 2, t), 2);
  EXPECT_EQ(hoursBetween(t, t + 1.0 / 24 * 0.5), 0);
}

}  // namespace
}  // namespace zuzudid::shared
