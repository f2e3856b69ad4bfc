#include "shared/application_util.h"

#include <gtest/gtest.h>

#include <fstream>

#include "pe_builder.h"
#include "scratch.h"
#include "shared/date_time.h"
#include "shared/executable_file.h"
#include "shared/regional_settings.h"
#include "shared/registry_store.h"
#include "support/log.h"

namespace zuzudid::shared {
namespace {

using A = TApplicationUtil;

TEST(VersaoMaior, ComparesPartByPart) {
  struct Case {
    const char* oldV;
    const char* newV;
    const char* sep;
    bool greater;
  } cases[] = {{"1.0", "1.0.0", ".", true},  {"1.0.0", "1.0", ".", false}, {"2.10", "2.9", ".", false},
               {"2.9", "2.10", ".", true},   {"1.2.3", "1.2.3", ".", false}, {"1.x", "1.1", ".", true},
               {"1-5", "1-4", "-", false},    {"", "1", ".", true},          {"3.0.0.1", "3.0.0.0", ".", false}};
  for (const auto& c : cases) EXPECT_EQ(A::fVersaoMaior(c.oldV, c.newV, c.sep), c.greater) << c.oldV << " -> " << c.newV;
}

TEST(Parametros, FoundWithoutRegardToCase) {
  const std::vector<std::string> params = {"/silent", "CNPJ=123=extra", "Modo=Teste", "/X"};
  EXPECT_TRUE(A::fTemParametroEXE("/SILENT", params));
  EXPECT_FALSE(A::fTemParametroEXE("/sil", params));
  EXPECT_EQ(A::fIndiceParametroEXE("/x", params), 4);
  EXPECT_EQ(A::fIndiceParametroEXE("/absent", params), -1);
  EXPECT_EQ(A::fGetParametroExe("modo", params), "Teste");
  EXPECT_EQ(A::fGetParametroExe("cnpj", params), "123");  // up to a second "="
  EXPECT_EQ(A::fGetParametroExe("silent", params), "");   // matches but has no "="
  EXPECT_EQ(A::fGetParametroExe("absent", params), "");
}

TEST(Parametros, ThisProcessHasItsOwnArguments) {
  // The test runner is started without "--no-such-switch".
  EXPECT_FALSE(A::fTemParametroEXE("--no-such-switch"));
  EXPECT_EQ(A::processParameters().size() + 1,
            [] {
              std::ifstream in("/proc/self/cmdline", std::ios::binary);
              std::string raw((std::istreambuf_iterator<char>(in)), {});
              return static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '\0'));
            }());
}

TEST(VersaoArquivo, ReadsTheVersionResource) {
  const auto dir = testing::scratchFolder("version");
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
  EXPECT_EQ(A::getVersaoArquivo("/proc/self/exe"), "");  // an ELF file
  EXPECT_EQ(A::getVersaoArquivo((dir / "missing.exe").string()), "");
  // A damaged one: the resource pointer runs past the end.
  auto bytes = testing::buildPe({});
  bytes.resize(0x260);
  std::ofstream(dir / "cut.exe", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 0x260);
  EXPECT_EQ(A::getVersaoArquivo((dir / "cut.exe").string()), "");
}

TEST(ExecutableBytes, PeAndElfMachines) {
  const auto dir = testing::scratchFolder("machine");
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

class RegionalSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::scratchFolder("registry");
    registry::Store::setProcessFolder(folder_);
  }
  void TearDown() override { registry::Store::setProcessFolder({}); }
  std::filesystem::path folder_;
};

TEST_F(RegionalSettingsTest, DefaultsUntilSetThenExpected) {
  EXPECT_EQ(currentRegionalSettings(), defaultRegionalSettings());
  {
    support::ScopedLogCapture log;
    EXPECT_FALSE(A::checaInformacoesRegionaisCorretas());
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].text, "TApplicationUtil.checaInformacoesRegionaisCorretas: Informações incorretas");
  }
  std::string heard;
  const int id = addSettingChangeListener([&heard](std::string_view section) {
    heard = section;
    return 0;
  });
  {
    support::ScopedLogCapture log;
    EXPECT_TRUE(A::trocaInformacoesRegionaisParaCorretas());
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].text, "TApplicationUtil.trocaInformacoesRegionaisParaCorretas: troca efetuada com sucesso");
  }
  removeSettingChangeListener(id);
  EXPECT_EQ(heard, "intl");
  EXPECT_EQ(currentRegionalSettings(), expectedRegionalSettings());
  EXPECT_TRUE(A::checaInformacoesRegionaisCorretas());
  // One value changed elsewhere makes the check fail again.
  registry::Store::process().writeValue(registry::Root::CurrentUser, "Control Panel\\International", "sDecimal",
                                        std::string("."));
  EXPECT_FALSE(A::checaInformacoesRegionaisCorretas());
}

TEST_F(RegionalSettingsTest, ARefusingListenerIsReported) {
  const int id = addSettingChangeListener([](std::string_view) { return 1460; });
  support::ScopedLogCapture log;
  EXPECT_FALSE(A::trocaInformacoesRegionaisParaCorretas());
  removeSettingChangeListener(id);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].text,
            "TApplicationUtil.trocaInformacoesRegionaisParaCorretas: Não foi possível efetuar a troca. Resultado: 1460");
}

TEST(DateText, FormatsAndReadsUnderSettings) {
  const auto br = expectedRegionalSettings();
  const auto us = defaultRegionalSettings();
  const TDateTime t = *encodeDateTime({2024, 3, 7, 14, 5, 9, 0});
  EXPECT_EQ(dateToStr(t, br), "07/03/2024");
  EXPECT_EQ(dateToStr(t, us), "3/7/2024");
  EXPECT_EQ(dateTimeToStr(t, br), "07/03/2024 14:05:09");
  EXPECT_EQ(dateTimeToStr(t, us), "3/7/2024 2:05:09 PM");
  EXPECT_EQ(dateTimeToStr(*encodeDateTime({2024, 3, 7}), br), "07/03/2024");  // midnight: no time
  struct Case {
    const char* text;
    bool brazilian;
    bool ok;
    DateTimeParts parts;
  } cases[] = {{"07/03/2024 14:05:09", true, true, {2024, 3, 7, 14, 5, 9}},
               {"3/7/2024 2:05:09 PM", false, true, {2024, 3, 7, 14, 5, 9}},
               {"3/7/2024 12:00:00 AM", false, true, {2024, 3, 7, 0, 0, 0}},
               {"07/03/2024", true, true, {2024, 3, 7}},
               {"31/02/2024", true, false, {}},
               {"07-03-2024", true, false, {}},
               {"07/03/2024 25:00", true, false, {}},
               {"yesterday", true, false, {}},
               {"", true, false, {}}};
  for (const auto& c : cases) {
    const auto v = strToDateTime(c.text, c.brazilian ? br : us);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(*v, *encodeDateTime(c.parts)) << c.text;
    }
  }
}

TEST(DateText, Iso8601ToUtc) {
  struct Case {
    const char* text;
    bool ok;
    DateTimeParts utc;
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
      EXPECT_NEAR(*v, *encodeDateTime(c.utc), 1e-9) << c.text;
    }
  }
}

TEST(DateText, WholeHoursBetween) {
  const TDateTime t = *encodeDateTime({2024, 1, 1, 10, 0, 0});
  EXPECT_EQ(hoursBetween(t, t + 1.0 / 24 * 1.99), 1);
  EXPECT_EQ(hoursBetween(t + 1.0 / 24 * 2, t), 2);
  EXPECT_EQ(hoursBetween(t, t + 1.0 / 24 * 0.5), 0);
}

} // namespace
} // namespace zuzudid::shared
