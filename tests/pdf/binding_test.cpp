// The binding's own rules: when and how the library is loaded and released, the version
// rule, argument passing, error capture and the conversions that need no library. Tiny fake
// builds of the library show what the real one cannot.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <string>

#include "pdf/litepdf_binding.h"
#include "pdf/litepdf_functions.h"
#include "pdf/pdf_test_support.h"
#include "support/log.h"

namespace zuzudid::pdf {
namespace {

// The fake libraries' record, read through the pointer fake_log returns, so this layout must match
// the fakes' own. The fields hold what the fake last received: counters, load flags, whether
// passwords came as null, the rectangle, matrix and date it was given, and the lengths passed to
// the text getters.
struct FakeLog {
  int contextsAlive;
  int loadCalls;
  int passwordWasNull;
  char password[32];
  int loadCompletely;
  int forUpdate;
  int ownerWasNull;
  int rect[4];
  long long date;
  int matrix[6];
  unsigned nameLengths[2];
  unsigned infoLengths[2];
  unsigned unit;
};

// A directory with a trailing slash, because the binding joins the directory and the library name
// directly, as the "/nonexistent-folder/litePDF.so" reason below shows.
std::string fakeDir(const std::string& variant) { return std::string(ZUZUDID_BIN_DIR) + "/pdf-fakes/" + variant + "/"; }

bool libraryLoaded(const std::string& path) {
  // RTLD_NOLOAD only finds a library that is already loaded and never loads one; the dlclose drops
  // the reference this call took.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

// The fake's record, while the binding holds the library.
FakeLog* fakeLog(const std::string& variant) {
  // Returns nullptr when the binding has not loaded this variant. The pointer stays usable only
  // while the binding keeps the library loaded.
  void* h = dlopen((fakeDir(variant) + kLitePDFLibraryName).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  auto fn = reinterpret_cast<FakeLog* (*)()>(dlsym(h, "fake_log"));
  dlclose(h);  // the binding's own reference keeps it loaded
  return fn ? fn() : nullptr;
}

class Binding : public ::testing::Test {
 protected:
  // The directory is process-wide state; TearDown clears it so later tests look up the bare name.
  void use(const std::string& variant) { setLitePDFDirectory(fakeDir(variant)); }
  void TearDown() override { setLitePDFDirectory(""); }
};

// Runs f and returns the exception it raised.
template <class F>
TLitePDFException raised(F&& f) {
  try {
    f();
  } catch (const TLitePDFException& e) {
    return e;
  }
  ADD_FAILURE() << "nothing was raised";
  return TLitePDFException(0xFFFFFFFFu, "");
}

// Construction, the callback setters and destruction never load the library; the first operation
// that needs it does.
TEST_F(Binding, CreatingAndDestroyingNeverTouchesTheLibrary) {
  use("v20");
  {
    TLitePDF doc;
    doc.setOnError(nullptr, nullptr);
    doc.SetEvalFontFlagCallback(nullptr, nullptr);
    EXPECT_EQ(doc.getLastErrorCode(), 0u);
    EXPECT_FALSE(doc.isLoaded());
    EXPECT_FALSE(libraryLoaded(fakeDir("v20") + kLitePDFLibraryName));
  }
  EXPECT_FALSE(libraryLoaded(fakeDir("v20") + kLitePDFLibraryName));
}

// The first operation loads the library and creates one context, and destruction frees that
// context. Two later objects count as two contexts in the same record.
TEST_F(Binding, LoadsFromTheDirectoryOnceAndFreesOnlyTheContextOnDestroy) {
  use("v20");  // version 2.0.7.3: build and revision do not matter
  const std::string path = fakeDir("v20") + kLitePDFLibraryName;
  {
    TLitePDF doc;
    doc.SetSignatureSize(4096);
    EXPECT_TRUE(doc.isLoaded());
    EXPECT_TRUE(libraryLoaded(path));
    ASSERT_NE(fakeLog("v20"), nullptr);
    EXPECT_EQ(fakeLog("v20")->contextsAlive, 1);
  }
  // The library stays for the process; its state (the fake's record) is the same one.
  ASSERT_TRUE(libraryLoaded(path));
  FakeLog* first = fakeLog("v20");
  EXPECT_EQ(first->contextsAlive, 0);
  {
    TLitePDF a;
    TLitePDF b;
    a.SetSignatureSize(4096);
    b.SetSignatureSize(4096);
    EXPECT_EQ(fakeLog("v20"), first);
    EXPECT_EQ(first->contextsAlive, 2);
  }
  EXPECT_EQ(first->contextsAlive, 0);
  EXPECT_TRUE(libraryLoaded(path));
}

// With an empty directory, the bare name goes to the system loader's search.
TEST_F(Binding, EmptyDirectoryLooksTheBareNameUp) {
  // The test program finds libraries beside itself, where the real library is built.
  setLitePDFDirectory("");
  TLitePDF doc;
  doc.SetSignatureSize(4096);
  EXPECT_TRUE(doc.isLoaded());
  EXPECT_TRUE(libraryLoaded(kLitePDFLibraryName));
}

// Each variant is refused with code 1154 and unloaded again, and the object stays unloaded.
TEST_F(Binding, OnlyVersionTwoZeroIsAcceptedAndARefusedLibraryIsReleased) {
  for (const char* variant : {"v21", "v10", "noversion"}) {
    SCOPED_TRACE(variant);
    use(variant);
    TLitePDF doc;
    for (int attempt = 0; attempt < 2; ++attempt) {  // a later operation tries to load anew
      const TLitePDFException e = raised([&] { doc.SetSignatureSize(4096); });
      EXPECT_EQ(e.getCode(), 1154u);
      EXPECT_STREQ(e.what(),
                   "TLitePDF.SetSignatureSize: This TLitePDF class is not designed for API version of litePDF.dll");
      EXPECT_FALSE(doc.isLoaded());
      EXPECT_FALSE(libraryLoaded(fakeDir(variant) + kLitePDFLibraryName));
    }
  }
}

// A missing folder and a library that cannot create a context both give code 87 and leave the
// object unloaded. The same object then tries again from the new directory.
TEST_F(Binding, LoadFailuresLeaveTheObjectUnloaded) {
  setLitePDFDirectory("/nonexistent-folder/");
  TLitePDF doc;
  TLitePDFException e = raised([&] { doc.GetSignatureCount(); });
  EXPECT_EQ(e.getCode(), 87u);
  EXPECT_EQ(std::string(e.what()).rfind("TLitePDF.GetSignatureCount: Failed to open litePDF.dll", 0), 0u) << e.what();
  EXPECT_FALSE(doc.isLoaded());

  use("nocontext");
  e = raised([&] { doc.GetSignatureCount(); });
  EXPECT_EQ(e.getCode(), 87u);
  EXPECT_STREQ(e.what(), "TLitePDF.GetSignatureCount: Failed to create context");
  EXPECT_FALSE(doc.isLoaded());
  // The library itself was accepted (its version is right) and stays for the process.
  EXPECT_TRUE(libraryLoaded(fakeDir("nocontext") + kLitePDFLibraryName));
}

TEST_F(Binding, LibraryThatDoesNotLoadGivesTheLoadersReasonToTheCallerAndTheLog) {
  const std::filesystem::path notElf = pdftest::scratch("not-a-library");
  // Two hundred fifty-six 'x' bytes make a file the loader finds but rejects.
  pdftest::writeFile(notElf / kLitePDFLibraryName, std::string(256, 'x'));
  struct Case {
    std::string directory;
    std::string reason;  // what the system's loader says
  };
  // The first reason spells litePDF.so, so this case holds only where that is kLitePDFLibraryName.
  const Case cases[] = {
      {"/nonexistent-folder/",
       "/nonexistent-folder/litePDF.so: cannot open shared object file: No such file or directory"},
      {notElf.string() + "/", (notElf / kLitePDFLibraryName).string() + ": invalid ELF header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    setLitePDFDirectory(c.directory);
    // A fresh capture for each case, so the single entry expected is this case's own.
    support::ScopedLogCapture log;
    TLitePDF doc;
    const TLitePDFException e = raised([&] { doc.SetSignatureSize(4096); });
    // The loader's own reason follows the binding's text after ": ". The same text goes to the
    // exception and to exactly one Error log entry.
    const std::string expected = "TLitePDF.SetSignatureSize: Failed to open litePDF.dll: " + c.reason;
    EXPECT_EQ(e.getCode(), 87u);
    EXPECT_EQ(e.what(), expected);
    EXPECT_FALSE(doc.isLoaded());
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, support::LogPriority::Error);
    EXPECT_EQ(entries[0].text, expected);
  }
}

// The library is loaded before the empty name is refused, yet the library's load function is never
// called: loadCalls stays 0.
TEST_F(Binding, EmptyFileNameLoadsTheLibraryButNeverCallsIt) {
  use("v20");
  TLitePDF doc;
  TLitePDFException e = raised([&] { doc.LoadFromFile("", "", true, true); });
  EXPECT_EQ(e.getCode(), 87u);
  EXPECT_STREQ(e.what(), "TLitePDF.LoadFromFile: Assertion 'Length(fileName) > 0' failed");
  EXPECT_TRUE(doc.isLoaded());
  e = raised([&] { doc.LoadFromFileW("", "", true, true); });
  EXPECT_STREQ(e.what(), "TLitePDF.LoadFromFileW: Assertion 'Length(fileName) > 0' failed");
  EXPECT_EQ(fakeLog("v20")->loadCalls, 0);
}

// The rectangle arrives as left, top, width and height. Right and bottom edges become distances,
// so 10,20,110,70 arrives as 10,20,100,50.
TEST_F(Binding, ArgumentsReachTheLibraryAsItExpectsThem) {
  use("v20");
  TLitePDF doc;
  doc.LoadFromFile("documento.pdf", "", true, false);
  FakeLog* log = fakeLog("v20");
  EXPECT_EQ(log->loadCalls, 1);
  EXPECT_EQ(log->passwordWasNull, 0) << "an empty password is an empty string, not null";
  EXPECT_STREQ(log->password, "");
  EXPECT_EQ(log->loadCompletely, -1);  // TRUE is all bits set
  EXPECT_EQ(log->forUpdate, 0);

  doc.PrepareEncryption("user", "", 0, 0);
  EXPECT_EQ(log->ownerWasNull, 1) << "an empty owner password is null";
  doc.PrepareEncryption("user", "owner", 0, 0);
  EXPECT_EQ(log->ownerWasNull, 0);

  // 3 is the index the fake returns.
  EXPECT_EQ(doc.CreateSignature("Contrato (1)", 0, TRect{10, 20, 110, 70}, 0), 3u);
  EXPECT_EQ(log->rect[0], 10);
  EXPECT_EQ(log->rect[1], 20);
  EXPECT_EQ(log->rect[2], 100);
  EXPECT_EQ(log->rect[3], 50);
  doc.CreateSignature("Contrato (2)", 0, TRect{}, 0);
  EXPECT_EQ(log->rect[2], 0);
  EXPECT_EQ(log->rect[3], 0);
  // Edges whose distance does not fit the library's 32-bit width or height never reach it.
  const TRect tooWide{INT32_MIN, 0, INT32_MAX, 10};
  const TRect tooHigh{0, -2000000000, 10, 2000000000};
  for (const TRect& r : {tooWide, tooHigh}) {
    const TLitePDFException e = raised([&] { doc.CreateSignature("Contrato (3)", 0, r, 0); });
    EXPECT_EQ(e.getCode(), 87u);
    EXPECT_EQ(std::string(e.what()), "TLitePDF.CreateSignature: The rectangle (left " + std::to_string(r.left) +
                                         ", top " + std::to_string(r.top) + ", right " + std::to_string(r.right) +
                                         ", bottom " + std::to_string(r.bottom) + ") is too large");
    // rect[2] still holds 0 from the TRect{} call, so any change would mean the library was
    // reached.
    EXPECT_EQ(log->rect[2], 0) << "the library was called";
  }

  doc.DrawResourceWithMatrix(1, 0, 1.2345, -0.0009, -1.9999, 0, 2, 0.5);
  // The six values arrive multiplied by 1000 and truncated toward zero: -0.0009 gives 0 and
  // -1.9999 gives -1999, where rounding would give -1 and -2000.
  const int expected[6] = {1234, 0, -1999, 0, 2000, 500};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(log->matrix[i], expected[i]) << i;
}

TEST_F(Binding, SignatureDatesAreSecondsSince1970WithoutTimeZone) {
  use("v20");
  TLitePDF doc;
  const struct {
    TDateTime value;
    long long seconds;
  } cases[] = {
      {25569.0, 0},                                                  // 1970-01-01 00:00:00
      {25569.0 - 1.0 / 86400, -1},                                   // 1969-12-31 23:59:59
      {45244.0 + (22 * 3600 + 13 * 60 + 20) / 86400.0, 1700000000},  // 2023-11-14 22:13:20
      {-1.25, -2209226400LL},                                        // 1899-12-29 06:00:00
  };
  for (const auto& c : cases) {
    doc.SetSignatureDate(0, c.value);
    EXPECT_EQ(fakeLog("v20")->date, c.seconds) << c.value;
    EXPECT_DOUBLE_EQ(unixSecondsToDateTime(c.seconds), c.value) << c.seconds;
  }
}

// The fake answers according to the size. 5 reports error 5 through the binding's error callback,
// which also reaches the hook. 6 fails with nothing reported, giving code 0 and the generic text.
// 7 reaches the binding's error callback without user data, which the binding raises as its own
// assertion with code 87.
TEST_F(Binding, LibraryErrorsBecomeExceptionsWithTheReportedCodeAndText) {
  use("v20");
  TLitePDF doc;
  struct Hook {
    unsigned code = 0;
    std::string msg;
  } hook;
  doc.setOnError(
      [](unsigned code, const char* msg, void* user) {
        static_cast<Hook*>(user)->code = code;
        static_cast<Hook*>(user)->msg = msg ? msg : "";
      },
      &hook);
  TLitePDFException e = raised([&] { doc.SetSignatureSize(5); });
  EXPECT_EQ(e.getCode(), 5u);
  EXPECT_STREQ(e.what(), "fake failure five");
  EXPECT_EQ(doc.getLastErrorCode(), 5u);
  EXPECT_EQ(doc.getLastErrorMessage(), "fake failure five");
  EXPECT_EQ(hook.code, 5u);
  EXPECT_EQ(hook.msg, "fake failure five");

  e = raised([&] { doc.SetSignatureSize(6); });
  EXPECT_EQ(e.getCode(), 0u);
  EXPECT_STREQ(e.what(), "Failed to call 'TLitePDF.SetSignatureSize'");

  doc.SetSignatureSize(4096);  // each operation starts with no error
  EXPECT_EQ(doc.getLastErrorCode(), 0u);
  EXPECT_EQ(doc.getLastErrorMessage(), "");

  e = raised([&] { doc.SetSignatureSize(7); });
  EXPECT_EQ(e.getCode(), 87u);
  EXPECT_STREQ(e.what(), "LitePDF::litePDFError: Assertion 'user_data <> nil' failed");
}

// Units 0 and 9 are accepted by SetUnit but refused by GetUnit with the generic failure text. A
// known unit reads back and sets the factors: 100 per millimetre and 2540 per inch for hundredths
// of a millimetre.
TEST_F(Binding, GetUnitAcceptsOnlyKnownUnits) {
  use("v20");
  TLitePDF doc;
  for (unsigned bad : {0u, 9u}) {
    doc.SetUnit(static_cast<TLitePDFUnit>(bad));
    const TLitePDFException e = raised([&] { doc.GetUnit(); });
    EXPECT_STREQ(e.what(), "Failed to call 'TLitePDF.GetUnit'") << bad;
  }
  doc.SetUnit(LitePDFUnit_100th_mm);
  EXPECT_EQ(doc.GetUnit(), LitePDFUnit_100th_mm);
  EXPECT_DOUBLE_EQ(doc.MMToUnit(2), 200);
  EXPECT_DOUBLE_EQ(doc.UnitToInch(2540), 1);
}

// The factors for one unit of input in each unit. LitePDFUnit_Unknown and an out-of-range value
// such as 200 both convert with factor 1. The tolerance is 1e-15 times the larger of 1 and the
// expected value.
TEST(BindingUnits, ConversionFactors) {
  struct Row {
    TLitePDFUnit unit;
    double mmToUnit, unitToMM, inchToUnit, unitToInch;
  };
  const Row rows[] = {
      {LitePDFUnit_mm, 1, 1, 25.4, 1 / 25.4},
      {LitePDFUnit_10th_mm, 10, 0.1, 254, 0.1 / 25.4},
      {LitePDFUnit_100th_mm, 100, 0.01, 2540, 0.01 / 25.4},
      {LitePDFUnit_1000th_mm, 1000, 0.001, 25400, 0.001 / 25.4},
      {LitePDFUnit_inch, 1 / 25.4, 25.4, 1, 1},
      {LitePDFUnit_10th_inch, 10 / 25.4, 2.54, 10, 0.1},
      {LitePDFUnit_100th_inch, 100 / 25.4, 0.254, 100, 0.01},
      {LitePDFUnit_1000th_inch, 1000 / 25.4, 0.0254, 1000, 0.001},
      {LitePDFUnit_Unknown, 1, 1, 1, 1},
      {static_cast<TLitePDFUnit>(200), 1, 1, 1, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.unit));
    EXPECT_NEAR(TLitePDF::MMToUnitEx(r.unit, 1), r.mmToUnit, 1e-15 * std::max(1.0, r.mmToUnit));
    EXPECT_NEAR(TLitePDF::UnitToMMEx(r.unit, 1), r.unitToMM, 1e-15 * std::max(1.0, r.unitToMM));
    EXPECT_NEAR(TLitePDF::InchToUnitEx(r.unit, 1), r.inchToUnit, 1e-15 * std::max(1.0, r.inchToUnit));
    EXPECT_NEAR(TLitePDF::UnitToInchEx(r.unit, 1), r.unitToInch, 1e-15 * std::max(1.0, r.unitToInch));
  }
  // These three compare exactly, pinning the arithmetic itself: 1 mm must come out as exactly
  // 0.03937007874015748 inch.
  EXPECT_EQ(TLitePDF::UnitToMMEx(LitePDFUnit_Unknown, 5), 5);
  EXPECT_EQ(TLitePDF::InchToUnitEx(LitePDFUnit_100th_mm, 1), 2540);
  EXPECT_EQ(TLitePDF::UnitToInchEx(LitePDFUnit_mm, 1), 0.03937007874015748);
}

// Each text getter calls the library twice: first with length 0 to learn the size, then with a
// buffer. The name's 12 characters get one added, while the document info's reported length is
// passed as it is.
TEST_F(Binding, TextGettersAskForTheLengthThenFillABuffer) {
  use("v20");
  TLitePDF doc;
  EXPECT_EQ(doc.GetSignatureName(0), "Contrato (1)");
  EXPECT_EQ(fakeLog("v20")->nameLengths[0], 0u);
  EXPECT_EQ(fakeLog("v20")->nameLengths[1], 13u);  // the length plus one
  EXPECT_EQ(doc.GetDocumentInfo("Title"), "Título");
  EXPECT_EQ(fakeLog("v20")->infoLengths[0], 0u);
  EXPECT_EQ(fakeLog("v20")->infoLengths[1], 6u);  // the length unchanged
}

// Loading registers the binding's font-flag callback with the library, and the fake's exported
// helpers invoke it with and without user data. With user data, the hook sees the face and its 42
// is returned. Without it, the binding raises its assertion with code 87.
TEST_F(Binding, FontFlagCallbackReachesTheHook) {
  use("v20");
  TLitePDF doc;
  struct Seen {
    std::string face;
  } seen;
  doc.SetEvalFontFlagCallback(
      [](char* face, unsigned, void* user) -> unsigned {
        static_cast<Seen*>(user)->face = face;
        return 42;
      },
      &seen);
  doc.SetSignatureSize(4096);  // loads the library, which registers the binding's callback
  void* h = dlopen((fakeDir("v20") + kLitePDFLibraryName).c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  auto evalFont = reinterpret_cast<unsigned (*)(char*, unsigned)>(dlsym(h, "fake_evalFont"));
  char face[32] = "Arial";
  EXPECT_EQ(evalFont(face, sizeof face), 42u);
  EXPECT_EQ(seen.face, "Arial");
  auto withoutUserData = reinterpret_cast<unsigned (*)(char*, unsigned)>(dlsym(h, "fake_evalFontWithoutUserData"));
  const TLitePDFException e = raised([&] { withoutUserData(face, sizeof face); });
  EXPECT_EQ(e.getCode(), 87u);
  EXPECT_STREQ(e.what(), "LitePDF::litePDFEvalFontFlag: Assertion 'user_data <> nil' failed");
  dlclose(h);
}

// The nofree variant has no FreeContext, yet destruction succeeds and the library stays for the
// next object. contextsAlive reaches 2 because the first context is never freed.
TEST_F(Binding, LibraryWithoutFreeContextIsStillLetGoAndUsedAgain) {
  use("nofree");
  const std::string path = fakeDir("nofree") + kLitePDFLibraryName;
  {
    TLitePDF doc;
    doc.SetSignatureSize(4096);
    EXPECT_TRUE(libraryLoaded(path));
  }
  // Destroying the object needs no FreeContext; the library stays for the next object.
  EXPECT_TRUE(libraryLoaded(path));
  TLitePDF again;
  again.SetSignatureSize(4096);
  EXPECT_TRUE(again.isLoaded());
  ASSERT_NE(fakeLog("nofree"), nullptr);
  EXPECT_EQ(fakeLog("nofree")->contextsAlive, 2);
}

// The real library lacks litePDF_AddPage; the call fails naming that procedure while the object
// stays loaded.
TEST_F(Binding, MissingFunctionIsReportedByName) {
  pdftest::useRealLibrary();
  TLitePDF doc;
  const TLitePDFException e = raised([&] { doc.AddPage(100, 100, 100, 100, 0); });
  EXPECT_EQ(e.getCode(), 87u);
  EXPECT_STREQ(e.what(), "TLitePDF.GetProc: Proc 'litePDF_AddPage' not found");
  EXPECT_TRUE(doc.isLoaded());
}

// The table's groups against the real library: what loading and signing need is all there; the
// rest that it leaves out fails by name, as any missing function does.
TEST(BindingTable, TheRealLibraryExportsTheLifeCycleAndTheSigningPath) {
  // Loaded straight from the build folder, bypassing the binding.
  const std::string path = std::string(ZUZUDID_BIN_DIR) + "/" + kLitePDFLibraryName;
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  // The signing path has exactly 13 symbols, and they are exported together with every life-cycle
  // symbol. Exactly 34 of the other group are absent, so the count changes if the real library
  // gains or drops any of them.
  EXPECT_EQ(std::size(fn::kSigningPathSymbols), 13u);
  for (const char* symbol : fn::kLifeCycleSymbols) EXPECT_NE(dlsym(h, symbol), nullptr) << symbol;
  for (const char* symbol : fn::kSigningPathSymbols) EXPECT_NE(dlsym(h, symbol), nullptr) << symbol;
  int missing = 0;
  for (const char* symbol : fn::kOtherSymbols) missing += dlsym(h, symbol) == nullptr ? 1 : 0;
  EXPECT_EQ(missing, 34) << "the drawing, resource, bookmark and embedded-file functions";
  dlclose(h);
}

TEST(BindingException, MessagesAreWindows1252InsideAndUtf8Outside) {
  // The stored message is Windows-1252 and what() returns UTF-8, so byte E3 becomes "ã". A copy
  // keeps both the code and the text. The string-only constructor gives code 0 and an empty
  // getMessage().
  const TLitePDFException e(5, "Falha na conex\xE3o");
  EXPECT_EQ(e.getCode(), 5u);
  EXPECT_EQ(e.getMessage(), "Falha na conex\xE3o");
  EXPECT_STREQ(e.what(), "Falha na conexão");
  const TLitePDFException copy(e);
  EXPECT_EQ(copy.getCode(), 5u);
  EXPECT_STREQ(copy.what(), "Falha na conexão");
  const TLitePDFException plain(std::string("MPdfSigner.Finish: não foi possível"));
  EXPECT_EQ(plain.getCode(), 0u);
  EXPECT_EQ(plain.getMessage(), "");
}

}  // namespace
}  // namespace zuzudid::pdf
