#include <gtest/gtest.h>

#include "remote/certificate_line.h"
#include "remote/client_paths.h"
#include "remote/errors.h"
#include "remote/zuzudid_metodos.h"

using namespace zuzudid::remote;

TEST(CertificateLines, FieldsKeepEmptyOnes) {
  EXPECT_EQ(splitFields("0;1;;3;"), (std::vector<std::string>{"0", "1", "", "3", ""}));
  EXPECT_EQ(splitFields(""), (std::vector<std::string>{""}));
}

TEST(CertificateLines, IntegerConversion) {
  const std::pair<const char*, int> good[] = {{"0", 0},      {"12", 12},   {"-5", -5},  {"+7", 7},
                                              {"  3", 3},    {"$1F", 31},  {"0x10", 16}, {"2147483647", 2147483647},
                                              {"-2147483648", -2147483647 - 1}};
  for (const auto& [text, value] : good) EXPECT_EQ(strToInt(text), value) << text;
  for (const char* bad : {"", "x", "1.5", "12 ", "2147483648", "-2147483649", "-", "$", "1e3", "１"}) {
    try {
      strToInt(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("'") + bad + "' is not a valid integer value");
    }
  }
}

TEST(CertificateLines, StoreKindAndLocation) {
  EXPECT_TRUE(isStoreKind("A1"));
  EXPECT_TRUE(isStoreKind("A3"));
  EXPECT_FALSE(isStoreKind("a1"));
  EXPECT_FALSE(isStoreKind("A1 "));
  EXPECT_TRUE(isUserStore("User Store"));
  EXPECT_TRUE(isUserStore("user"));
  EXPECT_FALSE(isUserStore("Local Machine Store"));
  EXPECT_FALSE(isUserStore(""));
}

TEST(CertificateLines, TooFewFieldsIsAClearErrorWithoutFieldContents) {
  EXPECT_NO_THROW(requireFields(splitFields("0;1;2;3;4;user;A1;Empresa"), 1));
  EXPECT_NO_THROW(requireFields(splitFields("0;1;2;3;4;;PFX;/a.pfx;c2VncmVkbw=="), 1));
  const char* bad[] = {"", "0;1;2;3;4;user;A3", "0;1;2;3;4;;PFX;/a.pfx", "0;1;2"};
  for (const char* line : bad) {
    try {
      requireFields(splitFields(line), 2);
      ADD_FAILURE() << line;
    } catch (const ELinhaCertificado& e) {
      EXPECT_NE(std::string(e.what()).find("linha 2"), std::string::npos) << e.what();
    }
  }
  try {
    requireFields(splitFields("0;1;2;3;4;;PFX;/segredo.pfx"), 1);
  } catch (const ELinhaCertificado& e) {
    EXPECT_EQ(std::string(e.what()).find("segredo"), std::string::npos);
  }
}

TEST(ClientPaths, WindowsPrefixesMapOntoLocalFolders) {
  const PathMap map = {{"C:\\", "/srv/c"}, {"C:\\Certificados\\", "/srv/certs/"}, {"\\\\server\\share", "/mnt/share"}};
  EXPECT_EQ(translateClientPath("C:\\Dados\\a.pfx", map), "/srv/c/Dados/a.pfx");
  EXPECT_EQ(translateClientPath("c:/certificados/Empresa.pfx", map), "/srv/certs/Empresa.pfx");
  EXPECT_EQ(translateClientPath("\\\\SERVER\\Share\\x\\y.pfx", map), "/mnt/share/x/y.pfx");
  EXPECT_EQ(translateClientPath("/var/lib/a.pfx", map), "/var/lib/a.pfx");
  EXPECT_EQ(translateClientPath("relativo.pfx", map), "relativo.pfx");
  EXPECT_THROW(translateClientPath("D:\\a.pfx", map), ELinhaCertificado);
  EXPECT_THROW(translateClientPath("\\\\other\\share\\a.pfx", map), ELinhaCertificado);
  EXPECT_THROW(translateClientPath("C:\\a.pfx", {}), ELinhaCertificado);
}

TEST(RemoteMethods, RegistrationParametersUseTheExecutablesDrive) {
  EXPECT_EQ(TZuzuDIDMetodos::registrationParameters("D:\\ZEQ\\SERVIDOR\\ZuzuDID.exe", "CAPICOM.DLL"),
            "/s D:\\ZEQ\\MODULOS\\DLL\\CAPICOM.DLL");
  EXPECT_EQ(TZuzuDIDMetodos::registrationParameters("\\\\srv\\zeq\\SERVIDOR\\ZuzuDID.exe", "MSXML5.DLL"),
            "/s \\\\srv\\zeq\\ZEQ\\MODULOS\\DLL\\MSXML5.DLL");
}

TEST(RemoteMethods, LibraryFolderMapsTheServerSegment) {
  EXPECT_EQ(litePDFDirectoryFor("/opt/zeq/servidor/"), "/opt/zeq/MODULOS/");
  EXPECT_EQ(litePDFDirectoryFor("/opt/zuzudid/"), "/opt/zuzudid/");
}
