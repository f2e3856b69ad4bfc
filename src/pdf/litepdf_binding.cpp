#include "pdf/litepdf_binding.h"

#include <dlfcn.h>

#include <cmath>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "litepdf/litepdf_api.h"
#include "support/loaded_library.h"
#include "support/log.h"
#include "text/text.h"

namespace zuzudid::pdf {

namespace {

constexpr unsigned ERROR_INVALID_PARAMETER = 87;
constexpr unsigned ERROR_DLL_INIT_FAILED = 1154;

// Function types of the operations that draw through a device context or work with
// resources, bookmarks and embedded files; our library does not export them, so their
// look-up fails as any missing function does.
using LPDF_BOOL = ::LPDF_BOOL;
using PrepareEncryption_t = LPDF_BOOL (*)(void*, const char*, const char*, unsigned, unsigned);
using CreateFileDocument_t = LPDF_BOOL (*)(void*, const char*);
using CreateFileDocumentW_t = LPDF_BOOL (*)(void*, const lpdf_wchar*);
using CreateMemDocument_t = LPDF_BOOL (*)(void*);
using GetPoDoFoDocument_t = void* (*)(void*);
using DrawDebugPage_t = LPDF_BOOL (*)(void*, const char*);
using SetPageRotation_t = LPDF_BOOL (*)(void*, unsigned, int);
using AddPage_t = HDC (*)(void*, unsigned, unsigned, unsigned, unsigned, unsigned);
using InsertPage_t = HDC (*)(void*, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned);
using UpdatePage_t = HDC (*)(void*, unsigned, unsigned, unsigned, unsigned);
using FinishPage_t = LPDF_BOOL (*)(void*, HDC);
using DeletePage_t = LPDF_BOOL (*)(void*, unsigned);
using AddPagesFrom_t = LPDF_BOOL (*)(void*, void*, unsigned, unsigned);
using InsertPageFrom_t = LPDF_BOOL (*)(void*, unsigned, void*, unsigned);
using AddResource_t = HDC (*)(void*, unsigned, unsigned, unsigned, unsigned, unsigned);
using FinishResource_t = unsigned (*)(void*, HDC);
using AddPageFromAsResource_t = unsigned (*)(void*, void*, unsigned, LPDF_BOOL);
using PageToResource_t = unsigned (*)(void*, unsigned);
using GetResourceSize_t = LPDF_BOOL (*)(void*, unsigned, unsigned*, unsigned*);
using DrawResource_t = LPDF_BOOL (*)(void*, unsigned, unsigned, unsigned, int, int, int, int);
using DrawResourceWithMatrix_t = LPDF_BOOL (*)(void*, unsigned, unsigned, int, int, int, int, int, int);
using SetSignatureAppearance_t = LPDF_BOOL (*)(void*, unsigned, unsigned, unsigned, int, int);
using EmbedFile_t = LPDF_BOOL (*)(void*, const char*);
using EmbedFileW_t = LPDF_BOOL (*)(void*, const lpdf_wchar*);
using EmbedData_t = LPDF_BOOL (*)(void*, const char*, const std::uint8_t*, unsigned);
using EmbedDataW_t = LPDF_BOOL (*)(void*, const lpdf_wchar*, const std::uint8_t*, unsigned);
using GetEmbeddedFileCount_t = int (*)(void*);
using GetEmbeddedFileName_t = LPDF_BOOL (*)(void*, unsigned, char*, unsigned*);
using GetEmbeddedFileNameW_t = LPDF_BOOL (*)(void*, unsigned, lpdf_wchar*, unsigned*);
using GetEmbeddedFileData_t = LPDF_BOOL (*)(void*, unsigned, std::uint8_t*, unsigned*);
using CreateLinkAnnotation_t = LPDF_BOOL (*)(void*, unsigned, int, int, int, int, unsigned, unsigned, unsigned,
                                             unsigned, unsigned, const lpdf_wchar*);
using CreateBookmarkRoot_t = unsigned (*)(void*, const lpdf_wchar*, unsigned, unsigned, unsigned, unsigned, unsigned,
                                          unsigned, unsigned);
using CreateBookmarkChild_t = unsigned (*)(void*, unsigned, const lpdf_wchar*, unsigned, unsigned, unsigned, unsigned,
                                           unsigned, unsigned, unsigned);

std::mutex& directoryMutex() {
  static std::mutex m;
  return m;
}
std::string& directoryValue() {
  static std::string value;
  return value;
}

std::string ansi(const std::string& utf8) { return text::utf8ToAnsi(utf8); }

std::u16string wide(const std::string& utf8) { return text::utf8ToUtf16(utf8); }

const lpdf_wchar* wptr(const std::u16string& s) { return reinterpret_cast<const lpdf_wchar*>(s.c_str()); }

LPDF_BOOL toBOOL(bool value) { return value ? -1 : 0; }

[[noreturn]] void raise(unsigned code, const std::string& utf8Message) {
  throw TLitePDFException(code, ansi(utf8Message));
}

void assertCondition(bool condition, const char* conditionText, const std::string& where) {
  if (!condition) raise(ERROR_INVALID_PARAMETER, where + ": Assertion '" + conditionText + "' failed");
}

void raiseUnless(bool condition, const std::string& message, const std::string& where) {
  if (!condition) raise(ERROR_INVALID_PARAMETER, where + ": " + message);
}

std::string where(const char* operation) { return std::string("TLitePDF.") + operation; }

// A system colour (high byte 0xFF) as the usual Windows default; others unchanged.
std::uint32_t colorToRGB(std::uint32_t color) {
  if ((color & 0xFF000000u) != 0xFF000000u) return color & 0x00FFFFFFu;
  switch (color & 0xFF) {
    case 5: return 0xFFFFFF;   // window
    case 13: return 0xD77800;  // highlight
    case 14: return 0xFFFFFF;  // highlight text
    case 15: return 0xF0F0F0;  // button face
    case 17: return 0x6D6D6D;  // grey text
    default: return 0x000000;  // window text, button text and the rest
  }
}

} // namespace

TLitePDFException::TLitePDFException(unsigned pCode, const std::string& pMsgAnsi)
    : std::runtime_error(text::ansiToUtf8(pMsgAnsi)), code_(pCode), msg_(pMsgAnsi) {}

TLitePDFException::TLitePDFException(const std::string& utf8Message) : std::runtime_error(utf8Message), code_(0) {}

void setLitePDFDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> lock(directoryMutex());
  directoryValue() = directory;
}

std::string getLitePDFDirectory() {
  std::lock_guard<std::mutex> lock(directoryMutex());
  return directoryValue();
}

std::int64_t dateTimeToUnixSeconds(TDateTime value) {
  // Before 1899-12-30 the integer part counts days back while the fraction is still the
  // (positive) time of day.
  const double days = std::trunc(value);
  const double timeOfDay = std::fabs(value - days);
  return std::llround((days - 25569.0) * 86400.0 + timeOfDay * 86400.0);
}

TDateTime unixSecondsToDateTime(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const double dayNumber = static_cast<double>(days + 25569);
  const double timeOfDay = static_cast<double>(rest) / 86400.0;
  return dayNumber >= 0 ? dayNumber + timeOfDay : dayNumber - timeOfDay;
}

TLitePDF::TLitePDF() = default;

TLitePDF::~TLitePDF() { unloadLibrary(); }

void TLitePDF::setOnError(TLitePDFErrorEvent pOnError, void* pOnErrorUserData) {
  onError = pOnError;
  onErrorUserData = pOnErrorUserData;
}

void TLitePDF::SetEvalFontFlagCallback(TLitePDFEvalFontFlagCB callback, void* userData) {
  onEvalFontFlag = callback;
  onEvalFontFlagUserData = userData;
}

void TLitePDF::resetLastError() {
  lastErrorMessage.clear();
  lastErrorCode = 0;
}

void TLitePDF::setLastError(unsigned code, const char* msg) {
  resetLastError();
  lastErrorCode = code;
  if (msg != nullptr) lastErrorMessage = msg;
}

void TLitePDF::checkAPICall(bool ok, const std::string& whereText) {
  if (ok) return;
  if (!lastErrorMessage.empty()) throw TLitePDFException(lastErrorCode, lastErrorMessage);
  throw TLitePDFException(lastErrorCode, ansi("Failed to call '" + whereText + "'"));
}

void TLitePDF::litePDFError(unsigned code, const char* msg, void* user_data) {
  assertCondition(user_data != nullptr, "user_data <> nil", "LitePDF::litePDFError");
  auto* self = static_cast<TLitePDF*>(user_data);
  self->setLastError(code, msg);
  if (self->onError) self->onError(code, msg, self->onErrorUserData);
}

unsigned TLitePDF::litePDFEvalFontFlag(char* inout_faceName, unsigned faceNameBufferSize, void* user_data) {
  assertCondition(user_data != nullptr, "user_data <> nil", "LitePDF::litePDFEvalFontFlag");
  auto* self = static_cast<TLitePDF*>(user_data);
  if (self->onEvalFontFlag) return self->onEvalFontFlag(inout_faceName, faceNameBufferSize, self->onEvalFontFlagUserData);
  return 0;
}

namespace {

// The libraries this process has accepted, by path. An accepted library is never unloaded:
// its OpenSSL state lives as long as the process, and worker threads that used it clean
// their share up when they end, which may be after any one object is gone.
std::mutex& loadedMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, void*>& loadedLibraries() {
  static auto* libraries = new std::map<std::string, void*>();  // never destroyed: used until exit
  return *libraries;
}

bool versionMatches(void* handle, unsigned major, unsigned minor) {
  auto getVersion = reinterpret_cast<litePDF_GetVersion_t>(dlsym(handle, "litePDF_GetVersion"));
  if (getVersion == nullptr) return false;
  unsigned libMajor = 0, libMinor = 0, micro = 0, build = 0;
  getVersion(&libMajor, &libMinor, &micro, &build);
  return libMajor == major && libMinor == minor;
}

// The loaded library of path, loading it on its first use in the process. A library of
// another version is released again and refused.
void* loadLibraryOnce(const std::string& path, const char* whereText) {
  std::lock_guard<std::mutex> lock(loadedMutex());
  auto& libraries = loadedLibraries();
  if (const auto found = libraries.find(path); found != libraries.end()) return found->second;
  (void)dlerror();
  support::LoadedLibrary library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) {
    // The loader's reason (missing file or dependency, wrong architecture) follows the text
    // that clients know, and goes to the log, where whoever installs the server looks.
    const char* reason = dlerror();
    const std::string message = std::string("Failed to open litePDF.dll: ") + (reason ? reason : path.c_str());
    support::logMessage(support::LogPriority::Error, std::string(whereText) + ": " + message);
    raiseUnless(false, message, whereText);
  }
  if (!versionMatches(library.get(), kLitePDFVersionMajor, kLitePDFVersionMinor)) {
    raise(ERROR_DLL_INIT_FAILED,
          std::string(whereText) + ": This TLitePDF class is not designed for API version of litePDF.dll");
  }
  return libraries.emplace(path, library.release()).first->second;
}

} // namespace

void TLitePDF::ensureLibraryLoaded(const char* whereText) {
  if (lib != nullptr) return;
  assertCondition(lib == nullptr, "lib = THandle(0)", whereText);
  assertCondition(context == nullptr, "context = nil", whereText);
  lib = loadLibraryOnce(getLitePDFDirectory() + kLitePDFLibraryName, whereText);
  resetLastError();
  try {
    auto createContext = proc<litePDF_CreateContext_t>("litePDF_CreateContext");
    context = createContext(&TLitePDF::litePDFError, this);
  } catch (...) {
    // No operation may ever reach the library without a context.
    lib = nullptr;
    context = nullptr;
    throw;
  }
  if (context == nullptr) {
    lib = nullptr;
    raiseUnless(false, "Failed to create context", whereText);
  }
  // A failure from here on leaves the object with its context.
  auto setCallback = proc<litePDF_SetEvalFontFlagCallback_t>("litePDF_SetEvalFontFlagCallback");
  checkAPICall(setCallback(context, &TLitePDF::litePDFEvalFontFlag, this) != 0, whereText);
}

void* TLitePDF::GetProc(const char* pProcIdent) {
  const char* whereText = "TLitePDF.GetProc";
  ensureLibraryLoaded(whereText);
  assertCondition(pProcIdent != nullptr, "Assigned(pProcIdent)", whereText);
  assertCondition(lib != nullptr, "lib <> THandle(0)", whereText);
  void* p = dlsym(lib, pProcIdent);
  raiseUnless(p != nullptr, std::string("Proc '") + pProcIdent + "' not found", whereText);
  return p;
}

void TLitePDF::prepare(const std::string& whereText) {
  ensureLibraryLoaded(whereText.c_str());
  assertCondition(lib != nullptr, "lib <> THandle(0)", whereText);
}

// Frees this object's context; the library itself stays for the process.
void TLitePDF::unloadLibrary() {
  if (lib != nullptr && context != nullptr) {
    try {
      resetLastError();
      auto freeContext = proc<litePDF_FreeContext_t>("litePDF_FreeContext");
      freeContext(context);
    } catch (...) {
      // A library without FreeContext is still let go.
    }
  }
  context = nullptr;
  lib = nullptr;
}

// Reads a text of unknown length with two calls: one for the length, one to fill a buffer.
template <class Fn>
std::string TLitePDF::textGetter8(const std::string& whereText, const char* procName, Fn call) {
  resetLastError();
  auto fn = proc<LPDF_BOOL (*)(void*, unsigned, char*, unsigned*)>(procName);
  unsigned length = 0;
  checkAPICall(call(fn, nullptr, &length) != 0, whereText);
  std::vector<char> buffer;
  try {
    buffer.assign(static_cast<std::size_t>(length) + 1, '\0');
  } catch (const std::bad_alloc&) {
    raiseUnless(false, "Out of memory!", whereText);
  }
  unsigned filled = length + 1;
  if (call(fn, buffer.data(), &filled) == 0) return {};
  return text::ansiToUtf8(std::string(buffer.data(), std::min<std::size_t>(filled, length)));
}

template <class Fn>
std::string TLitePDF::textGetter16(const std::string& whereText, const char* procName, bool lengthPlusOne, Fn call) {
  resetLastError();
  (void)procName;
  unsigned length = 0;
  checkAPICall(call(nullptr, &length) != 0, whereText);
  std::vector<lpdf_wchar> buffer;
  try {
    buffer.assign(static_cast<std::size_t>(length) + 1, 0);
  } catch (const std::bad_alloc&) {
    raiseUnless(false, "Out of memory!", whereText);
  }
  unsigned filled = lengthPlusOne ? length + 1 : length;
  if (call(buffer.data(), &filled) == 0) {
    // Only the document information getter reports this second failure.
    if (!lengthPlusOne) checkAPICall(false, whereText);
    return {};
  }
  std::u16string value(buffer.begin(), buffer.begin() + std::min<std::size_t>(filled, length));
  return text::utf16ToUtf8(value);
}

// ---- Units ----

void TLitePDF::SetUnit(TLitePDFUnit unitValue) {
  const std::string w = where("SetUnit");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_SetUnit_t>("litePDF_SetUnit");
  checkAPICall(fn(context, unitValue) != 0, w);
}

TLitePDFUnit TLitePDF::GetUnit() {
  const std::string w = where("GetUnit");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_GetUnit_t>("litePDF_GetUnit");
  const unsigned value = fn(context);
  checkAPICall(value >= LitePDFUnit_mm && value <= LitePDFUnit_1000th_inch, w);
  return static_cast<TLitePDFUnit>(value);
}

namespace {
// Factors of the four conversions, by unit (index 0: unknown).
struct UnitFactors {
  double mmToUnit, unitToMM, inchToUnit, unitToInch;
};
const UnitFactors kFactors[9] = {
    {1, 1, 1, 1},
    {1, 1, 25.4, 0.039370078740157480314960629921259842519685},
    {10, 0.1, 254, 0.0039370078740157480314960629921259842519685},
    {100, 0.01, 2540, 0.00039370078740157480314960629921259842519685},
    {1000, 0.001, 25400, 0.000039370078740157480314960629921259842519685},
    {0.039370078740157480314960629921259842519685, 25.4, 1, 1},
    {0.39370078740157480314960629921259842519685, 2.54, 10, 0.1},
    {3.9370078740157480314960629921259842519685, 0.254, 100, 0.01},
    {39.370078740157480314960629921259842519685, 0.0254, 1000, 0.001},
};
const UnitFactors& factorsOf(TLitePDFUnit unit) { return kFactors[unit <= LitePDFUnit_1000th_inch ? unit : 0]; }
} // namespace

double TLitePDF::MMToUnitEx(TLitePDFUnit useUnit, double mmValue) { return mmValue * factorsOf(useUnit).mmToUnit; }
double TLitePDF::UnitToMMEx(TLitePDFUnit useUnit, double unitValue) { return unitValue * factorsOf(useUnit).unitToMM; }
double TLitePDF::InchToUnitEx(TLitePDFUnit useUnit, double inchValue) {
  return inchValue * factorsOf(useUnit).inchToUnit;
}
double TLitePDF::UnitToInchEx(TLitePDFUnit useUnit, double unitValue) {
  return unitValue * factorsOf(useUnit).unitToInch;
}
double TLitePDF::MMToUnit(double mmValue) { return MMToUnitEx(GetUnit(), mmValue); }
double TLitePDF::UnitToMM(double unitValue) { return UnitToMMEx(GetUnit(), unitValue); }
double TLitePDF::InchToUnit(double inchValue) { return InchToUnitEx(GetUnit(), inchValue); }
double TLitePDF::UnitToInch(double unitValue) { return UnitToInchEx(GetUnit(), unitValue); }

// ---- Document ----

void TLitePDF::PrepareEncryption(const std::string& userPassword, const std::string& ownerPassword,
                                 unsigned permissions, unsigned algorithm) {
  const std::string w = where("PrepareEncryption");
  prepare(w);
  resetLastError();
  auto fn = proc<PrepareEncryption_t>("litePDF_PrepareEncryption");
  const std::string user = ansi(userPassword), owner = ansi(ownerPassword);
  checkAPICall(fn(context, user.c_str(), owner.empty() ? nullptr : owner.c_str(), permissions, algorithm) != 0, w);
}

void TLitePDF::CreateFileDocument(const std::string& fileName) {
  const std::string w = where("CreateFileDocument");
  prepare(w);
  resetLastError();
  auto fn = proc<CreateFileDocument_t>("litePDF_CreateFileDocument");
  checkAPICall(fn(context, ansi(fileName).c_str()) != 0, w);
}

void TLitePDF::CreateFileDocumentW(const std::string& fileName) {
  const std::string w = where("CreateFileDocumentW");
  prepare(w);
  resetLastError();
  auto fn = proc<CreateFileDocumentW_t>("litePDF_CreateFileDocumentW");
  const std::u16string name = wide(fileName);
  checkAPICall(fn(context, wptr(name)) != 0, w);
}

void TLitePDF::CreateMemDocument() {
  const std::string w = where("CreateMemDocument");
  prepare(w);
  resetLastError();
  auto fn = proc<CreateMemDocument_t>("litePDF_CreateMemDocument");
  checkAPICall(fn(context) != 0, w);
}

void TLitePDF::LoadFromFile(const std::string& fileName, const std::string& password, bool loadCompletely,
                            bool forUpdate) {
  const std::string w = where("LoadFromFile");
  prepare(w);
  assertCondition(!fileName.empty(), "Length(fileName) > 0", w);
  resetLastError();
  auto fn = proc<litePDF_LoadFromFile_t>("litePDF_LoadFromFile");
  const std::string name = ansi(fileName), pass = ansi(password);
  checkAPICall(fn(context, name.c_str(), pass.c_str(), toBOOL(loadCompletely), toBOOL(forUpdate)) != 0, w);
}

void TLitePDF::LoadFromFileW(const std::string& fileName, const std::string& password, bool loadCompletely,
                             bool forUpdate) {
  const std::string w = where("LoadFromFileW");
  prepare(w);
  const std::u16string name = wide(fileName);
  assertCondition(!name.empty(), "Length(fileName) > 0", w);
  resetLastError();
  auto fn = proc<litePDF_LoadFromFileW_t>("litePDF_LoadFromFileW");
  const std::string pass = ansi(password);
  checkAPICall(fn(context, wptr(name), pass.c_str(), toBOOL(loadCompletely), toBOOL(forUpdate)) != 0, w);
}

void TLitePDF::LoadFromData(const std::uint8_t* data, unsigned dataLength, const std::string& password,
                            bool forUpdate) {
  const std::string w = where("LoadFromData");
  prepare(w);
  assertCondition(data != nullptr, "data <> nil", w);
  resetLastError();
  auto fn = proc<litePDF_LoadFromData_t>("litePDF_LoadFromData");
  const std::string pass = ansi(password);
  checkAPICall(fn(context, data, dataLength, pass.c_str(), toBOOL(forUpdate)) != 0, w);
}

void TLitePDF::SaveToFile(const std::string& fileName) {
  const std::string w = where("SaveToFile");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_SaveToFile_t>("litePDF_SaveToFile");
  checkAPICall(fn(context, ansi(fileName).c_str()) != 0, w);
}

void TLitePDF::SaveToFileW(const std::string& fileName) {
  const std::string w = where("SaveToFileW");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_SaveToFileW_t>("litePDF_SaveToFileW");
  const std::u16string name = wide(fileName);
  checkAPICall(fn(context, wptr(name)) != 0, w);
}

bool TLitePDF::SaveToData(std::uint8_t* data, unsigned& dataLength) {
  const std::string w = where("SaveToData");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_SaveToData_t>("litePDF_SaveToData");
  return fn(context, data, &dataLength) != 0;
}

void TLitePDF::Close() {
  const std::string w = where("Close");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_Close_t>("litePDF_Close");
  fn(context);
}

void* TLitePDF::GetPoDoFoDocument() {
  const std::string w = where("GetPoDoFoDocument");
  prepare(w);
  resetLastError();
  auto fn = proc<GetPoDoFoDocument_t>("litePDF_GetPoDoFoDocument");
  void* result = fn(context);
  checkAPICall(result != nullptr, w);
  return result;
}

void TLitePDF::DrawDebugPage(const std::string& filename) {
  const std::string w = where("DrawDebugPage");
  prepare(w);
  resetLastError();
  auto fn = proc<DrawDebugPage_t>("litePDF_DrawDebugPage");
  checkAPICall(fn(context, ansi(filename).c_str()) != 0, w);
}

// ---- Pages ----

unsigned TLitePDF::GetPageCount() {
  const std::string w = where("GetPageCount");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_GetPageCount_t>("litePDF_GetPageCount");
  unsigned count = 0;
  checkAPICall(fn(context, &count) != 0, w);
  return count;
}

void TLitePDF::GetPageSize(unsigned pageIndex, unsigned& width_u, unsigned& height_u) {
  const std::string w = where("GetPageSize");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_GetPageSize_t>("litePDF_GetPageSize");
  checkAPICall(fn(context, pageIndex, &width_u, &height_u) != 0, w);
}

int TLitePDF::GetPageRotation(unsigned pageIndex) {
  const std::string w = where("GetPageRotation");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_GetPageRotation_t>("litePDF_GetPageRotation");
  int degrees = 0;
  checkAPICall(fn(context, pageIndex, &degrees) != 0, w);
  return degrees;
}

void TLitePDF::SetPageRotation(unsigned pageIndex, int degrees) {
  const std::string w = where("SetPageRotation");
  prepare(w);
  resetLastError();
  auto fn = proc<SetPageRotation_t>("litePDF_SetPageRotation");
  checkAPICall(fn(context, pageIndex, degrees) != 0, w);
}

HDC TLitePDF::AddPage(unsigned width_u, unsigned height_u, unsigned width_px, unsigned height_px,
                      unsigned drawFlags) {
  const std::string w = where("AddPage");
  prepare(w);
  resetLastError();
  auto fn = proc<AddPage_t>("litePDF_AddPage");
  HDC dc = fn(context, width_u, height_u, width_px, height_px, drawFlags);
  checkAPICall(dc != nullptr, w);
  return dc;
}

HDC TLitePDF::InsertPage(unsigned pageIndex, unsigned width_u, unsigned height_u, unsigned width_px,
                         unsigned height_px, unsigned drawFlags) {
  const std::string w = where("InsertPage");
  prepare(w);
  resetLastError();
  auto fn = proc<InsertPage_t>("litePDF_InsertPage");
  HDC dc = fn(context, pageIndex, width_u, height_u, width_px, height_px, drawFlags);
  checkAPICall(dc != nullptr, w);
  return dc;
}

HDC TLitePDF::UpdatePage(unsigned pageIndex, unsigned width_px, unsigned height_px, unsigned drawFlags) {
  const std::string w = where("UpdatePage");
  prepare(w);
  resetLastError();
  auto fn = proc<UpdatePage_t>("litePDF_UpdatePage");
  HDC dc = fn(context, pageIndex, width_px, height_px, drawFlags);
  checkAPICall(dc != nullptr, w);
  return dc;
}

void TLitePDF::FinishPage(HDC dc) {
  const std::string w = where("FinishPage");
  prepare(w);
  assertCondition(dc != nullptr, "dc <> HDC(0)", w);
  resetLastError();
  auto fn = proc<FinishPage_t>("litePDF_FinishPage");
  checkAPICall(fn(context, dc) != 0, w);
}

void TLitePDF::DeletePage(unsigned pageIndex) {
  const std::string w = where("DeletePage");
  prepare(w);
  resetLastError();
  auto fn = proc<DeletePage_t>("litePDF_DeletePage");
  checkAPICall(fn(context, pageIndex) != 0, w);
}

void TLitePDF::AddPagesFrom(TLitePDF* from, unsigned pageIndex, unsigned pageCount) {
  const std::string w = where("AddPagesFrom");
  prepare(w);
  assertCondition(from != nullptr, "from <> nil", w);
  assertCondition(from != this, "from != self", w);
  assertCondition(from->context != nullptr, "from.context <> nil", w);
  resetLastError();
  auto fn = proc<AddPagesFrom_t>("litePDF_AddPagesFrom");
  checkAPICall(fn(context, from->context, pageIndex, pageCount) != 0, w);
}

void TLitePDF::InsertPageFrom(unsigned pageIndexTo, TLitePDF* from, unsigned pageIndexFrom) {
  const std::string w = where("InsertPageFrom");
  prepare(w);
  assertCondition(from != nullptr, "from <> nil", w);
  assertCondition(from != this, "from != self", w);
  assertCondition(from->context != nullptr, "from.context <> nil", w);
  resetLastError();
  auto fn = proc<InsertPageFrom_t>("litePDF_InsertPageFrom");
  checkAPICall(fn(context, pageIndexTo, from->context, pageIndexFrom) != 0, w);
}

// ---- Resources ----

HDC TLitePDF::AddResource(unsigned width_u, unsigned height_u, unsigned width_px, unsigned height_px,
                          unsigned drawFlags) {
  const std::string w = where("AddResource");
  prepare(w);
  resetLastError();
  auto fn = proc<AddResource_t>("litePDF_AddResource");
  HDC dc = fn(context, width_u, height_u, width_px, height_px, drawFlags);
  checkAPICall(dc != nullptr, w);
  return dc;
}

unsigned TLitePDF::FinishResource(HDC dc) {
  const std::string w = where("FinishResource");
  prepare(w);
  assertCondition(dc != nullptr, "dc <> HDC(0)", w);
  resetLastError();
  auto fn = proc<FinishResource_t>("litePDF_FinishResource");
  const unsigned id = fn(context, dc);
  checkAPICall(id != 0, w);
  return id;
}

unsigned TLitePDF::AddPageFromAsResource(TLitePDF* from, unsigned pageIndex, bool useTrimBox) {
  const std::string w = where("AddPageFromAsResource");
  prepare(w);
  assertCondition(from != nullptr, "from <> nil", w);
  assertCondition(from != this, "from != self", w);
  assertCondition(from->context != nullptr, "from.context <> nil", w);
  resetLastError();
  auto fn = proc<AddPageFromAsResource_t>("litePDF_AddPageFromAsResource");
  const unsigned id = fn(context, from->context, pageIndex, toBOOL(useTrimBox));
  checkAPICall(id != 0, w);
  return id;
}

unsigned TLitePDF::PageToResource(unsigned pageIndex) {
  const std::string w = where("PageToResource");
  prepare(w);
  resetLastError();
  auto fn = proc<PageToResource_t>("litePDF_PageToResource");
  const unsigned id = fn(context, pageIndex);
  checkAPICall(id != 0, w);
  return id;
}

void TLitePDF::GetResourceSize(unsigned resourceID, unsigned& width_u, unsigned& height_u) {
  const std::string w = where("GetResourceSize");
  prepare(w);
  resetLastError();
  auto fn = proc<GetResourceSize_t>("litePDF_GetResourceSize");
  checkAPICall(fn(context, resourceID, &width_u, &height_u) != 0, w);
}

void TLitePDF::DrawResource(unsigned resourceID, unsigned pageIndex, TLitePDFUnit unitValue, int x, int y,
                            int scaleX, int scaleY) {
  const std::string w = where("DrawResource");
  prepare(w);
  resetLastError();
  auto fn = proc<DrawResource_t>("litePDF_DrawResource");
  checkAPICall(fn(context, resourceID, pageIndex, unitValue, x, y, scaleX, scaleY) != 0, w);
}

void TLitePDF::DrawResourceWithMatrix(unsigned resourceID, unsigned pageIndex, double a, double b, double c,
                                      double d, double e, double f) {
  const std::string w = where("DrawResourceWithMatrix");
  prepare(w);
  resetLastError();
  auto fn = proc<DrawResourceWithMatrix_t>("litePDF_DrawResourceWithMatrix");
  auto scaled = [](double v) { return static_cast<int>(std::trunc(v * 1000.0)); };
  checkAPICall(fn(context, resourceID, pageIndex, scaled(a), scaled(b), scaled(c), scaled(d), scaled(e), scaled(f)) != 0,
               w);
}

// ---- Document information ----

void TLitePDF::SetDocumentInfo(const std::string& name, const std::string& value) {
  const std::string w = where("SetDocumentInfo");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_SetDocumentInfo_t>("litePDF_SetDocumentInfo");
  const std::u16string v = wide(value);
  checkAPICall(fn(context, ansi(name).c_str(), wptr(v)) != 0, w);
}

bool TLitePDF::GetDocumentInfoExists(const std::string& name) {
  const std::string w = where("GetDocumentInfoExists");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_GetDocumentInfoExists_t>("litePDF_GetDocumentInfoExists");
  LPDF_BOOL exists = 0;
  checkAPICall(fn(context, ansi(name).c_str(), &exists) != 0, w);
  return exists != 0;
}

std::string TLitePDF::GetDocumentInfo(const std::string& name) {
  const std::string w = where("GetDocumentInfo");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_GetDocumentInfo_t>("litePDF_GetDocumentInfo");
  const std::string key = ansi(name);
  return textGetter16(w, "litePDF_GetDocumentInfo", false,
                      [&](lpdf_wchar* buffer, unsigned* length) { return fn(context, key.c_str(), buffer, length); });
}

bool TLitePDF::GetDocumentIsSigned() {
  const std::string w = where("GetDocumentIsSigned");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_GetDocumentIsSigned_t>("litePDF_GetDocumentIsSigned");
  LPDF_BOOL isSigned = 0;
  checkAPICall(fn(context, &isSigned) != 0, w);
  return isSigned != 0;
}

// ---- Signatures ----

unsigned TLitePDF::GetSignatureCount() {
  const std::string w = where("GetSignatureCount");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_GetSignatureCount_t>("litePDF_GetSignatureCount");
  unsigned count = 0;
  checkAPICall(fn(context, &count) != 0, w);
  return count;
}

std::string TLitePDF::GetSignatureName(unsigned index) {
  const std::string w = where("GetSignatureName");
  prepare(w);
  return textGetter8(w, "litePDF_GetSignatureName", [&](auto fn, char* buffer, unsigned* length) {
    return fn(context, index, buffer, length);
  });
}

unsigned TLitePDF::CreateSignature(const std::string& name, unsigned annotationPageIndex,
                                   const TRect& annotationPosition_u, unsigned annotationFlags) {
  const std::string w = where("CreateSignature");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_CreateSignature_t>("litePDF_CreateSignature");
  const TRect& r = annotationPosition_u;
  // The library takes a width and a height; edges far apart would overflow them.
  const std::int64_t width = std::int64_t{r.right} - r.left;
  const std::int64_t height = std::int64_t{r.bottom} - r.top;
  const auto fits = [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  raiseUnless(fits(width) && fits(height),
              "The rectangle (left " + std::to_string(r.left) + ", top " + std::to_string(r.top) + ", right " +
                  std::to_string(r.right) + ", bottom " + std::to_string(r.bottom) + ") is too large",
              w);
  unsigned addedIndex = 0;
  checkAPICall(fn(context, ansi(name).c_str(), annotationPageIndex, r.left, r.top, static_cast<std::int32_t>(width),
                  static_cast<std::int32_t>(height), annotationFlags, &addedIndex) != 0,
               w);
  return addedIndex;
}

bool TLitePDF::GetSignatureHasData(unsigned index) {
  const std::string w = where("GetSignatureHasData");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_GetSignatureHasData_t>("litePDF_GetSignatureHasData");
  LPDF_BOOL hasData = 0;
  checkAPICall(fn(context, index, &hasData) != 0, w);
  return hasData != 0;
}

bool TLitePDF::GetSignatureData(unsigned index, std::uint8_t* data, unsigned& dataLength) {
  const std::string w = where("GetSignatureData");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_GetSignatureData_t>("litePDF_GetSignatureData");
  return fn(context, index, data, &dataLength) != 0;
}

bool TLitePDF::GetSignatureRanges(unsigned index, std::uint64_t* pRangesArray, unsigned& pRangesArrayLength) {
  const std::string w = where("GetSignatureRanges");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_GetSignatureRanges_t>("litePDF_GetSignatureRanges");
  return fn(context, index, pRangesArray, &pRangesArrayLength) != 0;
}

void TLitePDF::SetSignatureDate(unsigned index, TDateTime dateOfSign) {
  const std::string w = where("SetSignatureDate");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_SetSignatureDate_t>("litePDF_SetSignatureDate");
  checkAPICall(fn(context, index, dateTimeToUnixSeconds(dateOfSign)) != 0, w);
}

TDateTime TLitePDF::GetSignatureDate(unsigned index) {
  const std::string w = where("GetSignatureDate");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_GetSignatureDate_t>("litePDF_GetSignatureDate");
  std::int64_t seconds = 0;
  checkAPICall(fn(context, index, &seconds) != 0, w);
  return unixSecondsToDateTime(seconds);
}

void TLitePDF::SetSignatureReason(unsigned index, const std::string& reason) {
  const std::string w = where("SetSignatureReason");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_SetSignatureReason_t>("litePDF_SetSignatureReason");
  const std::u16string v = wide(reason);
  checkAPICall(fn(context, index, wptr(v)) != 0, w);
}

std::string TLitePDF::GetSignatureReason(unsigned index) {
  const std::string w = where("GetSignatureReason");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_GetSignatureReason_t>("litePDF_GetSignatureReason");
  return textGetter16(w, "litePDF_GetSignatureReason", true,
                      [&](lpdf_wchar* buffer, unsigned* length) { return fn(context, index, buffer, length); });
}

void TLitePDF::SetSignatureLocation(unsigned index, const std::string& location) {
  const std::string w = where("SetSignatureLocation");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_SetSignatureLocation_t>("litePDF_SetSignatureLocation");
  const std::u16string v = wide(location);
  checkAPICall(fn(context, index, wptr(v)) != 0, w);
}

std::string TLitePDF::GetSignatureLocation(unsigned index) {
  const std::string w = where("GetSignatureLocation");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_GetSignatureLocation_t>("litePDF_GetSignatureLocation");
  return textGetter16(w, "litePDF_GetSignatureLocation", true,
                      [&](lpdf_wchar* buffer, unsigned* length) { return fn(context, index, buffer, length); });
}

void TLitePDF::SetSignatureCreator(unsigned index, const std::string& creator) {
  const std::string w = where("SetSignatureCreator");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_SetSignatureCreator_t>("litePDF_SetSignatureCreator");
  checkAPICall(fn(context, index, ansi(creator).c_str()) != 0, w);
}

std::string TLitePDF::GetSignatureCreator(unsigned index) {
  const std::string w = where("GetSignatureCreator");
  prepare(w);
  return textGetter8(w, "litePDF_GetSignatureCreator", [&](auto fn, char* buffer, unsigned* length) {
    return fn(context, index, buffer, length);
  });
}

void TLitePDF::SetSignatureAppearance(unsigned index, TLitePDFAppearance appearanceType, unsigned resourceID,
                                      int offsetX_u, int offsetY_u) {
  const std::string w = where("SetSignatureAppearance");
  prepare(w);
  resetLastError();
  auto fn = proc<SetSignatureAppearance_t>("litePDF_SetSignatureAppearance");
  checkAPICall(fn(context, index, appearanceType, resourceID, offsetX_u, offsetY_u) != 0, w);
}

void TLitePDF::SetSignatureSize(unsigned requestBytes) {
  const std::string w = where("SetSignatureSize");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_SetSignatureSize_t>("litePDF_SetSignatureSize");
  checkAPICall(fn(context, requestBytes) != 0, w);
}

void TLitePDF::AddSignerPFX(const std::uint8_t* pfxData, unsigned pfxDataLength, const std::string& pfxPassword) {
  const std::string w = where("AddSignerPFX");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_AddSignerPFX_t>("litePDF_AddSignerPFX");
  const std::string pass = ansi(pfxPassword);
  checkAPICall(fn(context, pfxData, pfxDataLength, pass.c_str()) != 0, w);
}

void TLitePDF::AddSignerPEM(const std::uint8_t* pemData, unsigned pemDataLength, const std::uint8_t* pkeyData,
                            unsigned pkeyDataLength, const std::string& pkeyPassword) {
  const std::string w = where("AddSignerPEM");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_AddSignerPEM_t>("litePDF_AddSignerPEM");
  const std::string pass = ansi(pkeyPassword);
  checkAPICall(fn(context, pemData, pemDataLength, pkeyData, pkeyDataLength, pass.c_str()) != 0, w);
}

void TLitePDF::SaveToFileWithSign(const std::string& fileName, unsigned signatureIndex) {
  const std::string w = where("SaveToFileWithSign");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_SaveToFileWithSign_t>("litePDF_SaveToFileWithSign");
  checkAPICall(fn(context, ansi(fileName).c_str(), signatureIndex) != 0, w);
}

void TLitePDF::SaveToFileWithSignW(const std::string& fileName, unsigned signatureIndex) {
  const std::string w = where("SaveToFileWithSignW");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_SaveToFileWithSignW_t>("litePDF_SaveToFileWithSignW");
  const std::u16string name = wide(fileName);
  checkAPICall(fn(context, wptr(name), signatureIndex) != 0, w);
}

bool TLitePDF::SaveToDataWithSign(unsigned signatureIndex, std::uint8_t* data, unsigned& dataLength) {
  const std::string w = where("SaveToDataWithSign");
  prepare(w);
  resetLastError();
  auto fn = proc<litePDF_SaveToDataWithSign_t>("litePDF_SaveToDataWithSign");
  return fn(context, signatureIndex, data, &dataLength) != 0;
}

void TLitePDF::SaveToFileWithSignManual(const std::string& fileName, unsigned signatureIndex,
                                        TLitePDFAppendSignatureDataFunc appendSignatureData, void* append_user_data,
                                        TLitePDFFinishSignatureFunc finishSignature, void* finish_user_data) {
  const std::string w = where("SaveToFileWithSignManual");
  prepare(w);
  assertCondition(appendSignatureData != nullptr, "Assigned(appendSignatureData)", w);
  assertCondition(finishSignature != nullptr, "Assigned(finishSignature)", w);
  resetLastError();
  auto fn = proc<litePDF_SaveToFileWithSignManual_t>("litePDF_SaveToFileWithSignManual");
  checkAPICall(fn(context, ansi(fileName).c_str(), signatureIndex, appendSignatureData, append_user_data,
                  finishSignature, finish_user_data) != 0,
               w);
}

void TLitePDF::SaveToFileWithSignManualW(const std::string& fileName, unsigned signatureIndex,
                                         TLitePDFAppendSignatureDataFunc appendSignatureData, void* append_user_data,
                                         TLitePDFFinishSignatureFunc finishSignature, void* finish_user_data) {
  const std::string w = where("SaveToFileWithSignManualW");
  prepare(w);
  assertCondition(appendSignatureData != nullptr, "Assigned(appendSignatureData)", w);
  assertCondition(finishSignature != nullptr, "Assigned(finishSignature)", w);
  resetLastError();
  auto fn = proc<litePDF_SaveToFileWithSignManualW_t>("litePDF_SaveToFileWithSignManualW");
  const std::u16string name = wide(fileName);
  checkAPICall(fn(context, wptr(name), signatureIndex, appendSignatureData, append_user_data, finishSignature,
                  finish_user_data) != 0,
               w);
}

bool TLitePDF::SaveToDataWithSignManual(unsigned signatureIndex, TLitePDFAppendSignatureDataFunc appendSignatureData,
                                        void* append_user_data, TLitePDFFinishSignatureFunc finishSignature,
                                        void* finish_user_data, std::uint8_t* data, unsigned& dataLength) {
  const std::string w = where("SaveToDataWithSignManual");
  prepare(w);
  assertCondition(appendSignatureData != nullptr, "Assigned(appendSignatureData)", w);
  assertCondition(finishSignature != nullptr, "Assigned(finishSignature)", w);
  resetLastError();
  auto fn = proc<litePDF_SaveToDataWithSignManual_t>("litePDF_SaveToDataWithSignManual");
  return fn(context, signatureIndex, appendSignatureData, append_user_data, finishSignature, finish_user_data, data,
            &dataLength) != 0;
}

// ---- Embedded files ----

void TLitePDF::EmbedFile(const std::string& fileName) {
  const std::string w = where("EmbedFile");
  prepare(w);
  resetLastError();
  auto fn = proc<EmbedFile_t>("litePDF_EmbedFile");
  checkAPICall(fn(context, ansi(fileName).c_str()) != 0, w);
}

void TLitePDF::EmbedFileW(const std::string& fileName) {
  const std::string w = where("EmbedFileW");
  prepare(w);
  resetLastError();
  auto fn = proc<EmbedFileW_t>("litePDF_EmbedFileW");
  const std::u16string name = wide(fileName);
  checkAPICall(fn(context, wptr(name)) != 0, w);
}

void TLitePDF::EmbedData(const std::string& fileName, const std::uint8_t* data, unsigned dataLength) {
  const std::string w = where("EmbedData");
  prepare(w);
  assertCondition(data != nullptr, "data <> nil", w);
  resetLastError();
  auto fn = proc<EmbedData_t>("litePDF_EmbedData");
  checkAPICall(fn(context, ansi(fileName).c_str(), data, dataLength) != 0, w);
}

void TLitePDF::EmbedDataW(const std::string& fileName, const std::uint8_t* data, unsigned dataLength) {
  const std::string w = where("EmbedDataW");
  prepare(w);
  assertCondition(data != nullptr, "data <> nil", w);
  resetLastError();
  auto fn = proc<EmbedDataW_t>("litePDF_EmbedDataW");
  const std::u16string name = wide(fileName);
  checkAPICall(fn(context, wptr(name), data, dataLength) != 0, w);
}

int TLitePDF::GetEmbeddedFileCount() {
  const std::string w = where("GetEmbeddedFileCount");
  prepare(w);
  resetLastError();
  auto fn = proc<GetEmbeddedFileCount_t>("litePDF_GetEmbeddedFileCount");
  return fn(context);
}

std::string TLitePDF::GetEmbeddedFileName(unsigned index) {
  const std::string w = where("GetEmbeddedFileName");
  prepare(w);
  return textGetter8(w, "litePDF_GetEmbeddedFileName", [&](auto fn, char* buffer, unsigned* length) {
    return fn(context, index, buffer, length);
  });
}

std::string TLitePDF::GetEmbeddedFileNameW(unsigned index) {
  const std::string w = where("GetEmbeddedFileNameW");
  prepare(w);
  resetLastError();
  auto fn = proc<GetEmbeddedFileNameW_t>("litePDF_GetEmbeddedFileNameW");
  return textGetter16(w, "litePDF_GetEmbeddedFileNameW", true,
                      [&](lpdf_wchar* buffer, unsigned* length) { return fn(context, index, buffer, length); });
}

bool TLitePDF::GetEmbeddedFileData(unsigned index, std::uint8_t* data, unsigned& dataLength) {
  const std::string w = where("GetEmbeddedFileData");
  prepare(w);
  resetLastError();
  auto fn = proc<GetEmbeddedFileData_t>("litePDF_GetEmbeddedFileData");
  return fn(context, index, data, &dataLength) != 0;
}

// ---- Annotations and bookmarks ----

void TLitePDF::CreateLinkAnnotation(unsigned annotationPageIndex, const TRect& r, unsigned annotationFlags,
                                    unsigned annotationResourceID, unsigned destinationPageIndex,
                                    unsigned destinationX_u, unsigned destinationY_u,
                                    const std::string& destinationDescription) {
  const std::string w = where("CreateLinkAnnotation");
  prepare(w);
  resetLastError();
  auto fn = proc<CreateLinkAnnotation_t>("litePDF_CreateLinkAnnotation");
  const std::u16string description = wide(destinationDescription);
  checkAPICall(fn(context, annotationPageIndex, r.left, r.top, r.right - r.left, r.bottom - r.top, annotationFlags,
                  annotationResourceID, destinationPageIndex, destinationX_u, destinationY_u, wptr(description)) != 0,
               w);
}

unsigned TLitePDF::CreateBookmarkRoot(const std::string& title, unsigned flags, std::uint32_t titleColor,
                                      unsigned destinationPageIndex, unsigned destinationX_u,
                                      unsigned destinationY_u) {
  const std::string w = where("CreateBookmarkRoot");
  prepare(w);
  resetLastError();
  auto fn = proc<CreateBookmarkRoot_t>("litePDF_CreateBookmarkRoot");
  const std::u16string t = wide(title);
  const std::uint32_t rgb = colorToRGB(titleColor);
  const unsigned id = fn(context, wptr(t), flags, rgb, rgb >> 8, rgb >> 16, destinationPageIndex, destinationX_u,
                         destinationY_u);
  checkAPICall(id != 0, w);
  return id;
}

unsigned TLitePDF::CreateBookmarkChild(unsigned parentBookmarkID, const std::string& title, unsigned flags,
                                       std::uint32_t titleColor, unsigned destinationPageIndex,
                                       unsigned destinationX_u, unsigned destinationY_u) {
  const std::string w = where("CreateBookmarkChild");
  prepare(w);
  resetLastError();
  auto fn = proc<CreateBookmarkChild_t>("litePDF_CreateBookmarkChild");
  const std::u16string t = wide(title);
  const std::uint32_t rgb = colorToRGB(titleColor);
  const unsigned id = fn(context, parentBookmarkID, wptr(t), flags, rgb, rgb >> 8, rgb >> 16, destinationPageIndex,
                         destinationX_u, destinationY_u);
  checkAPICall(id != 0, w);
  return id;
}

unsigned TLitePDF::CreateBookmarkSibling(unsigned previousBookmarkID, const std::string& title, unsigned flags,
                                         std::uint32_t titleColor, unsigned destinationPageIndex,
                                         unsigned destinationX_u, unsigned destinationY_u) {
  const std::string w = where("CreateBookmarkSibling");
  prepare(w);
  resetLastError();
  auto fn = proc<CreateBookmarkChild_t>("litePDF_CreateBookmarkSibling");
  const std::u16string t = wide(title);
  const std::uint32_t rgb = colorToRGB(titleColor);
  const unsigned id = fn(context, previousBookmarkID, wptr(t), flags, rgb, rgb >> 8, rgb >> 16, destinationPageIndex,
                         destinationX_u, destinationY_u);
  checkAPICall(id != 0, w);
  return id;
}

} // namespace zuzudid::pdf
