/*
 * Tests the remote layer's text helpers, each called directly with literal input and its result or
 * exception text compared exactly. Certificate lines are split on semicolons, converted strictly
 * to integers and checked for a minimum field count and for a signature placement whose edges must
 * stay within the page-coordinate limit. Other checks cover the words for store kind and location,
 * the conversion of screen names into field names, the mapping of client Windows paths onto local
 * folders, and the paths derived from the executable's location.
 */
#include <gtest/gtest.h>

#include "remote/certificate_line.h"
#include "remote/client_paths.h"
#include "remote/errors.h"
#include "remote/zuzudid_metodos.h"

using namespace zuzudid::remote;

// N semicolons give N + 1 fields, so a trailing ';' adds a final empty field and the empty string
// gives one empty field.
TEST(CertificateLines, FieldsKeepEmptyOnes) {
  EXPECT_EQ(splitFields("0;1;;3;"), (std::vector<std::string>{"0", "1", "", "3", ""}));
  EXPECT_EQ(splitFields(""), (std::vector<std::string>{""}));
}

TEST(CertificateLines, IntegerConversion) {
  // Accepted forms include an optional sign, leading spaces, a '$' or "0x" hex prefix and the full
  // 32-bit range; -2147483647 - 1 writes INT_MIN without an out-of-range literal.
  const std::pair<const char*, int> good[] = {{"0", 0},
                                              {"12", 12},
                                              {"-5", -5},
                                              {"+7", 7},
                                              {"  3", 3},
                                              {"$1F", 31},
                                              {"0x10", 16},
                                              {"2147483647", 2147483647},
                                              {"-2147483648", -2147483647 - 1}};
  for (const auto& [text, value] : good) EXPECT_EQ(strToInt(text), value) << text;
  // Rejected: empty text, a trailing space, a decimal point or exponent, a bare sign or prefix,
  // one past either end of the int range, and a full-width digit. The message quotes the input
  // exactly.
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
  // Kind words must match exactly, case and trailing space included.
  EXPECT_FALSE(isStoreKind("a1"));
  EXPECT_FALSE(isStoreKind("A1 "));
  // Location matching is looser than kind matching: both "User Store" and "user" count as the user
  // store.
  EXPECT_TRUE(isUserStore("User Store"));
  EXPECT_TRUE(isUserStore("user"));
  EXPECT_FALSE(isUserStore("Local Machine Store"));
  EXPECT_FALSE(isUserStore(""));
}

// Going by these cases, a store line needs eight fields and a PFX line nine, and a short line is
// reported with its line number and never with its field contents.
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
    // The PFX path of a short line must not appear in the error text.
    requireFields(splitFields("0;1;2;3;4;;PFX;/segredo.pfx"), 1);
  } catch (const ELinhaCertificado& e) {
    EXPECT_EQ(std::string(e.what()).find("segredo"), std::string::npos);
  }
}

// Points per millimetre, the PDF library's unit on the signing path.
constexpr double kMm = 72 / 25.4;

// readPlacement reads page, left, top, right and bottom from the first five fields and converts
// all of them with strToInt before any range is checked.
TEST(CertificateLines, PlacementIsReadInTheClientsOrderThenChecked) {
  const auto line = [](const char* placement) { return splitFields(std::string(placement) + ";x;A1;EMPRESA"); };
  // The values come back as given in the line's unit; the scale factor only takes part in the
  // range check.
  const SignaturePlacement at = readPlacement(line("1;10;20;70;40"), 1, kMm);
  EXPECT_EQ(at.page, 1);
  EXPECT_EQ(at.left, 10);
  EXPECT_EQ(at.top, 20);
  EXPECT_EQ(at.right, 70);
  EXPECT_EQ(at.bottom, 40);
  // The first field that is not an integer is named, in the order page, bottom, right, top,
  // left, before any range is looked at.
  const std::pair<const char*, const char*> notIntegers[] = {
      {"x;y;20;70;40", "'x' is not a valid integer value"},
      {"-1;y;20;70;b", "'b' is not a valid integer value"},
      {"0;y;t;99999;40", "'t' is not a valid integer value"},
  };
  // In the second case left 'y' is also bad, but bottom 'b' is named first; in the third, top 't'
  // is named before left 'y', and 99999 converts even though it is out of range.
  for (const auto& [fields, message] : notIntegers) {
    try {
      readPlacement(line(fields), 1, kMm);
      ADD_FAILURE() << "accepted " << fields;
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

// Range errors name the line, the field index and its label. The page must be 0 or more, and each
// edge must lie within 14400 points of the corner; at kMm that is 5080 × 72 / 25.4 = 14400, so
// 5080 passes and 5081 fails.
TEST(CertificateLines, PlacementOutOfRangeNamesTheLineAndTheField) {
  const auto line = [](const char* placement) { return splitFields(std::string(placement) + ";x;A1;EMPRESA"); };
  struct Case {
    const char* fields;
    std::size_t lineNumber;
    const char* message;  // empty: accepted
  };
  // Every edge error ends with this fixed suffix; page errors do not.
  const char* const beyond =
      ": a borda fica a mais de 14400 pontos (5080 mm) do canto da página, o limite das "
      "coordenadas de uma página PDF.";
  // The first two cases show the accepted limits: every edge at ±5080 mm, and a page of INT_MAX,
  // which has no upper bound.
  const Case cases[] = {
      {"0;-5080;-5080;5080;5080", 1, ""},
      {"2147483647;0;0;0;0", 1, ""},
      {"-1;10;20;70;40", 2,
       "A linha 2 dos dados do certificado tem a página -1 no campo 0 (página); a primeira página é 0."},
      {"0;5081;20;70;40", 1, "A linha 1 dos dados do certificado tem 5081 no campo 1 (borda esquerda)"},
      {"0;10;-5081;70;40", 3, "A linha 3 dos dados do certificado tem -5081 no campo 2 (borda superior)"},
      {"0;10;20;2147483647;40", 1, "A linha 1 dos dados do certificado tem 2147483647 no campo 3 (borda direita)"},
      {"0;10;20;70;-2147483648", 4, "A linha 4 dos dados do certificado tem -2147483648 no campo 4 (borda inferior)"},
      // The page is checked first, then the edges in field order.
      {"-3;99999;20;70;99999", 5,
       "A linha 5 dos dados do certificado tem a página -3 no campo 0 (página); a primeira página é 0."},
      {"0;10;99999;70;99999", 1, "A linha 1 dos dados do certificado tem 99999 no campo 2 (borda superior)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string message = c.message;
    try {
      readPlacement(line(c.fields), c.lineNumber, kMm);
      EXPECT_EQ(message, "") << "accepted";
    } catch (const ELinhaCertificado& e) {
      // Only the page messages contain "página " in their given text, so those are expected as
      // written, while edge messages get the shared suffix.
      const std::string expected = message.find("página ") != std::string::npos ? message : message + beyond;
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
  // The limit is in points, whatever the unit: 200 inches in thousandths of an inch.
  EXPECT_NO_THROW(readPlacement(line("0;0;0;200000;10"), 1, 0.072));
  EXPECT_THROW(readPlacement(line("0;0;0;200001;10"), 1, 0.072), ELinhaCertificado);
}

// Each '.' becomes '_', and every other character, '/' and non-ASCII letters included, is kept as
// it is.
TEST(SignatureFieldNames, PeriodsOfTheScreenNameBecomeUnderscores) {
  const std::pair<const char*, const char*> cases[] = {
      {"Contrato", "Contrato"},
      {"Contrato v1.2", "Contrato v1_2"},
      {"...", "___"},
      {"Proposta nº 12.345/2024", "Proposta nº 12_345/2024"},
      {"", ""},
  };
  for (const auto& [screen, field] : cases) EXPECT_EQ(fieldNameBase(screen), field) << screen;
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

// The parameters are "/s" followed by the DLL path under a fixed folder at the root of the
// executable's drive, or for a UNC path at the root of its share; the folders between that root
// and the executable play no part.
TEST(RemoteMethods, RegistrationParametersUseTheExecutablesDrive) {
  EXPECT_EQ(TZuzuDIDMetodos::registrationParameters("D:\\ZEQ\\SERVIDOR\\ZuzuDID.exe", "CAPICOM.DLL"),
            "/s D:\\ZEQ\\MODULOS\\DLL\\CAPICOM.DLL");
  EXPECT_EQ(TZuzuDIDMetodos::registrationParameters("\\\\srv\\zeq\\SERVIDOR\\ZuzuDID.exe", "MSXML5.DLL"),
            "/s \\\\srv\\zeq\\ZEQ\\MODULOS\\DLL\\MSXML5.DLL");
}

// A final "servidor/" segment is replaced by "MODULOS/", and a folder without it is returned
// unchanged.
TEST(RemoteMethods, LibraryFolderMapsTheServerSegment) {
  EXPECT_EQ(litePDFDirectoryFor("/opt/zeq/servidor/"), "/opt/zeq/MODULOS/");
  EXPECT_EQ(litePDFDirectoryFor("/opt/zuzudid/"), "/opt/zuzudid/");
}
