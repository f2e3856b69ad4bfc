/*
 * Binds the litePDF C API, loaded at run time with dlopen, to a C++ class that throws
 * TLitePDFException on failure. A library is loaded once per path for the whole process and never
 * unloaded, while each TLitePDF object owns its own context, created with callbacks that route the
 * library's errors and font questions back to that object. Every API method goes through Call<F>,
 * which loads the library, checks preconditions, clears the last error, looks the function up,
 * calls it with the context first and turns a failed result into an exception carrying the
 * library's message. UTF-8 strings are converted to ANSI or UTF-16 for the library, and its text
 * results are converted back. Dates and units have helpers of their own.
 */
#include "pdf/litepdf_binding.h"
#include "pdf/litepdf_functions.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "litepdf/litepdf_api.h"
#include "support/loaded_library.h"
#include "support/log.h"
#include "text/text.h"

namespace zuzudid::pdf {

namespace {

constexpr unsigned ERROR_INVALID_PARAMETER = 87;
constexpr unsigned ERROR_DLL_INIT_FAILED = 1154;

// Function-local statics give the directory and its lock one instance each, created on first use.
// Readers and writers on different threads always take the mutex.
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

// true goes to the library as -1 and false as 0.
LPDF_BOOL toBOOL(bool value) { return value ? -1 : 0; }

// The message is handed over in ANSI, and the exception's constructor converts it back to UTF-8
// for its base class.
[[noreturn]] void raise(unsigned code, const std::string& utf8Message) {
  throw TLitePDFException(code, ansi(utf8Message));
}

void assertCondition(bool condition, const char* conditionText, const std::string& where) {
  if (!condition) raise(ERROR_INVALID_PARAMETER, where + ": Assertion '" + conditionText + "' failed");
}

void raiseUnless(bool condition, const std::string& message, const std::string& where) {
  if (!condition) raise(ERROR_INVALID_PARAMETER, where + ": " + message);
}

// A system colour (high byte 0xFF) as the usual Windows default; others unchanged.
std::uint32_t colorToRGB(std::uint32_t color) {
  // A colour whose high byte is not 0xFF keeps only its low three bytes, so 0x12345678 becomes
  // 0x345678.
  if ((color & 0xFF000000u) != 0xFF000000u) return color & 0x00FFFFFFu;
  switch (color & 0xFF) {
    case 5:
      return 0xFFFFFF;  // window
    case 13:
      return 0xD77800;  // highlight
    case 14:
      return 0xFFFFFF;  // highlight text
    case 15:
      return 0xF0F0F0;  // button face
    case 17:
      return 0x6D6D6D;  // grey text
    default:
      return 0x000000;  // window text, button text and the rest
  }
}

}  // namespace

// Keeps both forms: the ANSI text as given, and its UTF-8 conversion for the base class.
TLitePDFException::TLitePDFException(unsigned pCode, const std::string& pMsgAnsi)
    : support::NamedError(text::ansiToUtf8(pMsgAnsi)), code_(pCode), msg_(pMsgAnsi) {}

// For errors raised on the C++ side: code 0, and no ANSI text is kept.
TLitePDFException::TLitePDFException(const std::string& utf8Message) : support::NamedError(utf8Message), code_(0) {}

// The directory is prefixed to the library's file name by plain concatenation, so a non-empty
// value needs its trailing separator. Objects that already hold a library keep it after a change.
void setLitePDFDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> lock(directoryMutex());
  directoryValue() = directory;
}

std::string getLitePDFDirectory() {
  std::lock_guard<std::mutex> lock(directoryMutex());
  return directoryValue();
}

// 25569.5 gives days 25569 and timeOfDay 0.5, so 0 + 43200 = 43200 seconds. For -1.25, trunc gives
// -1 and timeOfDay 0.25, so the time is added even though the day counts backwards.
std::int64_t dateTimeToUnixSeconds(TDateTime value) {
  // Before 1899-12-30 the integer part counts days back while the fraction is still the
  // (positive) time of day.
  const double days = std::trunc(value);
  const double timeOfDay = std::fabs(value - days);
  return std::llround((days - 25569.0) * 86400.0 + timeOfDay * 86400.0);
}

// C++ division truncates toward zero, so a negative remainder is moved into the previous day. For
// -1 second this gives days -1 and rest 86399, which is day number 25568 with a fraction of
// 86399/86400.
TDateTime unixSecondsToDateTime(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const double dayNumber = static_cast<double>(days + 25569);
  const double timeOfDay = static_cast<double>(rest) / 86400.0;
  // For a negative day number the fraction is subtracted, matching dateTimeToUnixSeconds, which
  // reads the fraction as a positive time of day in either case.
  return dayNumber >= 0 ? dayNumber + timeOfDay : dayNumber - timeOfDay;
}

TLitePDF::TLitePDF() = default;

// Frees only this object's context. Libraries stay in loadedLibraries for the process.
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

// The code is stored even when msg is null, so checkAPICall falls back to its own text with the
// library's code.
void TLitePDF::setLastError(unsigned code, const char* msg) {
  resetLastError();
  lastErrorCode = code;
  if (msg != nullptr) lastErrorMessage = msg;
}

// The library's message, recorded by litePDFError during the call, wins. Otherwise the text names
// the failed operation.
void TLitePDF::checkAPICall(bool ok, const std::string& whereText) {
  if (ok) return;
  if (!lastErrorMessage.empty()) throw TLitePDFException(lastErrorCode, lastErrorMessage);
  throw TLitePDFException(lastErrorCode, ansi("Failed to call '" + whereText + "'"));
}

// Registered with the context, with the owning object as user_data. It records the error for
// checkAPICall and then calls any handler set with setOnError.
void TLitePDF::litePDFError(unsigned code, const char* msg, void* user_data) {
  assertCondition(user_data != nullptr, "user_data <> nil", "LitePDF::litePDFError");
  auto* self = static_cast<TLitePDF*>(user_data);
  self->setLastError(code, msg);
  if (self->onError) self->onError(code, msg, self->onErrorUserData);
}

// Without a callback set, 0 is answered and the face name buffer is left as it is.
unsigned TLitePDF::litePDFEvalFontFlag(char* inout_faceName, unsigned faceNameBufferSize, void* user_data) {
  assertCondition(user_data != nullptr, "user_data <> nil", "LitePDF::litePDFEvalFontFlag");
  auto* self = static_cast<TLitePDF*>(user_data);
  if (self->onEvalFontFlag)
    return self->onEvalFontFlag(inout_faceName, faceNameBufferSize, self->onEvalFontFlagUserData);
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

// Allocated and never deleted, so the map survives static destruction for threads that still use a
// library at exit.
std::map<std::string, void*>& loadedLibraries() {
  static auto* libraries = new std::map<std::string, void*>();  // never destroyed: used until exit
  return *libraries;
}

// Only major and minor must match; micro and build may differ. A library without the version
// symbol is refused.
bool versionMatches(void* handle, unsigned major, unsigned minor) {
  auto getVersion = reinterpret_cast<fn::GetVersion::type>(dlsym(handle, fn::GetVersion::symbol));
  if (getVersion == nullptr) return false;
  unsigned libMajor = 0, libMinor = 0, micro = 0, build = 0;
  getVersion(&libMajor, &libMinor, &micro, &build);
  return libMajor == major && libMinor == minor;
}

// The loaded library of path, loading it on its first use in the process. A library of
// another version is released again and refused.
void* loadLibraryOnce(const std::string& path, const char* whereText) {
  // The lock is held through dlopen and the version check, so two threads asking for the same path
  // load it once. A failure throws before emplace, so the path is tried again on the next call.
  std::lock_guard<std::mutex> lock(loadedMutex());
  auto& libraries = loadedLibraries();
  if (const auto found = libraries.find(path); found != libraries.end()) return found->second;
  (void)dlerror();
  // RTLD_NOW resolves all symbols at load time, so a missing dependency fails here instead of at a
  // later call.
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
  // release hands the handle to the map, which keeps it until exit.
  return libraries.emplace(path, library.release()).first->second;
}

}  // namespace

// F supplies the symbol name and the function pointer type, so each call site is typed by its
// descriptor.
template <class F>
typename F::type TLitePDF::resolve() {
  return reinterpret_cast<typename F::type>(GetProc(F::symbol));
}

void TLitePDF::ensureLibraryLoaded(const char* whereText) {
  // Once lib is set, the early return also stops the GetProc calls made below from loading again
  // and recursing.
  if (lib != nullptr) return;
  assertCondition(lib == nullptr, "lib = THandle(0)", whereText);
  assertCondition(context == nullptr, "context = nil", whereText);
  // lib is set before any symbol is resolved, because resolve goes through GetProc, which calls
  // back into this method.
  lib = loadLibraryOnce(getLitePDFDirectory() + kLitePDFLibraryName, whereText);
  resetLastError();
  try {
    auto createContext = resolve<fn::CreateContext>();
    // this becomes the user_data of litePDFError, so errors raised while the context is created
    // already land in this object.
    context = createContext(&TLitePDF::litePDFError, this);
  } catch (...) {
    // No operation may ever reach the library without a context.
    lib = nullptr;
    context = nullptr;
    throw;
  }
  // A null context from the library is treated like a failure to resolve: lib is reset and the
  // call raises.
  if (context == nullptr) {
    lib = nullptr;
    raiseUnless(false, "Failed to create context", whereText);
  }
  // A failure from here on leaves the object with its context.
  auto setCallback = resolve<fn::SetEvalFontFlagCallback>();
  // If this fails, the context is kept, so the destructor still frees it through unloadLibrary.
  checkAPICall(setCallback(context, &TLitePDF::litePDFEvalFontFlag, this) != 0, whereText);
}

// Resolves by name from the shared handle on every call. No pointers are cached per object.
void* TLitePDF::GetProc(const char* pProcIdent) {
  const char* whereText = "TLitePDF.GetProc";
  ensureLibraryLoaded(whereText);
  assertCondition(pProcIdent != nullptr, "Assigned(pProcIdent)", whereText);
  assertCondition(lib != nullptr, "lib <> THandle(0)", whereText);
  void* p = dlsym(lib, pProcIdent);
  raiseUnless(p != nullptr, std::string("Proc '") + pProcIdent + "' not found", whereText);
  return p;
}

// Steps 1-2 of every Call: the library loaded and the handle asserted.
void TLitePDF::prepare(const std::string& whereText) {
  ensureLibraryLoaded(whereText.c_str());
  assertCondition(lib != nullptr, "lib <> THandle(0)", whereText);
}

// Frees this object's context; the library itself stays for the process.
void TLitePDF::unloadLibrary() {
  // Nothing is freed if the load failed before a context existed.
  if (lib != nullptr && context != nullptr) {
    try {
      resetLastError();
      // FreeContext is resolved through GetProc, whose ensureLibraryLoaded returns at once because
      // lib is still set here.
      auto freeContext = resolve<fn::FreeContext>();
      freeContext(context);
    } catch (...) {
      // A library without FreeContext is still let go.
    }
  }
  context = nullptr;
  lib = nullptr;
}

// ---- The common pattern ----

// Steps 1-2 on construction: the library loaded and the handle asserted. Then the operation's
// preconditions (step 3), and one of the result rules, each of which clears the last error,
// resolves the function afresh and calls it with the context first (steps 4-7).
template <class F>
class TLitePDF::Call {
 public:
  // Loading happens before any require, so a missing library is reported ahead of bad arguments.
  explicit Call(TLitePDF& self) : self_(self) { self_.prepare(F::where); }

  Call& require(bool condition, const char* conditionText) {
    assertCondition(condition, conditionText, F::where);
    return *this;
  }

  // Steps 4-5: the last error cleared, the function looked up.
  typename F::type resolve() {
    self_.resetLastError();
    return self_.resolve<F>();
  }

  // "none": the result as the library gives it.
  template <class... A>
  auto none(A&&... args) {
    // Each call clears the last error first, so a message left by an earlier call cannot be taken
    // for this call's.
    return resolve()(self_.context, std::forward<A>(args)...);
  }

  // "flag": a BOOL that must be non-zero.
  template <class... A>
  void flag(A&&... args) {
    self_.checkAPICall(none(std::forward<A>(args)...) != 0, F::where);
  }

  // "id": a handle or identifier that must be non-zero, returned.
  template <class... A>
  auto id(A&&... args) {
    const auto result = none(std::forward<A>(args)...);
    // Comparing with a value-initialised result checks against 0 for identifiers and nullptr for
    // handles alike.
    self_.checkAPICall(result != decltype(result){}, F::where);
    return result;
  }

  // The text getters' two calls: one for the length, one to fill a buffer one element longer.
  // leading: the arguments before the buffer and its length.
  template <class... A>
  std::string text8(A... leading) {
    // Both calls use one resolved pointer, and the last error is cleared only once, before the
    // first.
    auto fn = resolve();
    unsigned length = 0;
    self_.checkAPICall(fn(self_.context, leading..., nullptr, &length) != 0, F::where);
    std::vector<char> buffer = bufferFor<char>(length);
    // Length 5 gives a zeroed buffer of 6 and filled 6. The text keeps at most 5 characters, even
    // if the library counts the terminator in filled.
    unsigned filled = length + 1;
    // A failing second call gives an empty string without raising, unlike the first call.
    if (fn(self_.context, leading..., buffer.data(), &filled) == 0) return {};
    return text::ansiToUtf8(std::string(buffer.data(), std::min<std::size_t>(filled, length)));
  }

  // As text8 for UTF-16 text. lengthPlusOne: the second call is given the buffer's size (else
  // the text's length, and a failure of that call raises).
  template <class... A>
  std::string text16(bool lengthPlusOne, A... leading) {
    auto fn = resolve();
    unsigned length = 0;
    self_.checkAPICall(fn(self_.context, leading..., nullptr, &length) != 0, F::where);
    std::vector<lpdf_wchar> buffer = bufferFor<lpdf_wchar>(length);
    // With false the second call is told the bare length, as the document info getter needs. A
    // failure of that call then raises through checkAPICall.
    unsigned filled = lengthPlusOne ? length + 1 : length;
    if (fn(self_.context, leading..., buffer.data(), &filled) == 0) {
      if (!lengthPlusOne) self_.checkAPICall(false, F::where);
      return {};
    }
    return text::utf16ToUtf8(std::u16string(buffer.begin(), buffer.begin() + std::min<std::size_t>(filled, length)));
  }

 private:
  template <class T>
  static std::vector<T> bufferFor(unsigned length) {
    try {
      // One element more than the length holds the terminator. An allocation failure becomes a
      // TLitePDFException instead of bad_alloc.
      return std::vector<T>(static_cast<std::size_t>(length) + 1, T{});
    } catch (const std::bad_alloc&) {
      raise(ERROR_INVALID_PARAMETER, std::string(F::where) + ": Out of memory!");
    }
  }

  TLitePDF& self_;
};

// Each operation builds a fresh Call, so every method runs the whole load, check and call
// sequence.
template <class F>
TLitePDF::Call<F> TLitePDF::op() {
  return Call<F>(*this);
}

// ---- The signing path ----

void TLitePDF::LoadFromFile(const std::string& fileName, const std::string& password, bool loadCompletely,
                            bool forUpdate) {
  // An empty name is refused before conversion and before the library sees it.
  op<fn::LoadFromFile>()
      .require(!fileName.empty(), "Length(fileName) > 0")
      .flag(ansi(fileName).c_str(), ansi(password).c_str(), toBOOL(loadCompletely), toBOOL(forUpdate));
}

unsigned TLitePDF::GetSignatureCount() {
  unsigned count = 0;
  op<fn::GetSignatureCount>().flag(&count);
  return count;
}

void TLitePDF::SetSignatureSize(unsigned requestBytes) { op<fn::SetSignatureSize>().flag(requestBytes); }

unsigned TLitePDF::CreateSignature(const std::string& name, unsigned annotationPageIndex,
                                   const TRect& annotationPosition_u, unsigned annotationFlags) {
  // Only resolve is used from the Call because the library is called directly below, after the
  // rectangle check.
  auto create = op<fn::CreateSignature>().resolve();
  const TRect& r = annotationPosition_u;
  // The library takes a width and a height; edges far apart would overflow them.
  const std::int64_t width = std::int64_t{r.right} - r.left;
  const std::int64_t height = std::int64_t{r.bottom} - r.top;
  const auto fits = [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  raiseUnless(fits(width) && fits(height),
              "The rectangle (left " + std::to_string(r.left) + ", top " + std::to_string(r.top) + ", right " +
                  std::to_string(r.right) + ", bottom " + std::to_string(r.bottom) + ") is too large",
              fn::CreateSignature::where);
  unsigned addedIndex = 0;
  checkAPICall(create(context, ansi(name).c_str(), annotationPageIndex, r.left, r.top, static_cast<std::int32_t>(width),
                      static_cast<std::int32_t>(height), annotationFlags, &addedIndex) != 0,
               fn::CreateSignature::where);
  return addedIndex;
}

void TLitePDF::SetSignatureReason(unsigned index, const std::string& reason) {
  op<fn::SetSignatureReason>().flag(index, wptr(wide(reason)));
}

void TLitePDF::SetSignatureDate(unsigned index, TDateTime dateOfSign) {
  op<fn::SetSignatureDate>().flag(index, dateTimeToUnixSeconds(dateOfSign));
}

void TLitePDF::SetSignatureLocation(unsigned index, const std::string& location) {
  op<fn::SetSignatureLocation>().flag(index, wptr(wide(location)));
}

void TLitePDF::SetSignatureCreator(unsigned index, const std::string& creator) {
  op<fn::SetSignatureCreator>().flag(index, ansi(creator).c_str());
}

void TLitePDF::AddSignerPFX(const std::uint8_t* pfxData, unsigned pfxDataLength, const std::string& pfxPassword) {
  op<fn::AddSignerPFX>().flag(pfxData, pfxDataLength, ansi(pfxPassword).c_str());
}

void TLitePDF::SetSignatureOptions(const pades::SignatureOptions& o) {
  // The converted paths are held in locals so the c_str pointers stay valid until the flag call
  // has returned.
  const std::string tsaPasswordFile = o.tsa.passwordFile.string();
  const std::string tsaCaFile = o.tsa.caFile.string();
  const std::string cacheFolder = o.revocation.cacheFolder.string();
  // Value-initialisation zeroes every field not set below, and structSize tells the library which
  // fields this struct holds.
  litePDFSignatureOptions options{};
  options.structSize = sizeof options;
  options.profile = static_cast<unsigned>(o.profile);
  options.tsaUrl = o.tsa.url.c_str();
  options.tsaTimeoutSeconds = o.tsa.timeoutSeconds;
  options.tsaUser = o.tsa.user.c_str();
  options.tsaPasswordFile = tsaPasswordFile.c_str();
  options.tsaCaFile = tsaCaFile.c_str();
  options.policyOid = o.policyOid.c_str();
  options.policyDigest = o.policyDigest.data();
  options.policyDigestLength = static_cast<unsigned>(o.policyDigest.size());
  options.signatureSize = o.signatureSize;
  options.revocationTimeoutSeconds = o.revocation.timeoutSeconds;
  options.revocationCacheFolder = cacheFolder.c_str();
  options.policyUri = o.policyUri.c_str();
  op<fn::SetSignatureOptions>().flag(&options);
}

void TLitePDF::SaveToFileWithArchiveTimestamp(const std::string& fileName) {
  op<fn::SaveToFileWithArchiveTimestamp>().flag(ansi(fileName).c_str());
}

void TLitePDF::SaveToFileWithSign(const std::string& fileName, unsigned signatureIndex) {
  op<fn::SaveToFileWithSign>().flag(ansi(fileName).c_str(), signatureIndex);
}

void TLitePDF::SaveToFileWithSignManual(const std::string& fileName, unsigned signatureIndex,
                                        TLitePDFAppendSignatureDataFunc appendSignatureData, void* append_user_data,
                                        TLitePDFFinishSignatureFunc finishSignature, void* finish_user_data) {
  op<fn::SaveToFileWithSignManual>()
      .require(appendSignatureData != nullptr, "Assigned(appendSignatureData)")
      .require(finishSignature != nullptr, "Assigned(finishSignature)")
      .flag(ansi(fileName).c_str(), signatureIndex, appendSignatureData, append_user_data, finishSignature,
            finish_user_data);
}

bool TLitePDF::SaveToDataWithSignManual(unsigned signatureIndex, TLitePDFAppendSignatureDataFunc appendSignatureData,
                                        void* append_user_data, TLitePDFFinishSignatureFunc finishSignature,
                                        void* finish_user_data, std::uint8_t* data, unsigned& dataLength) {
  // Returns the library's result as a boolean without raising. A false result with the last error
  // recorded is left to the caller.
  return op<fn::SaveToDataWithSignManual>()
             .require(appendSignatureData != nullptr, "Assigned(appendSignatureData)")
             .require(finishSignature != nullptr, "Assigned(finishSignature)")
             .none(signatureIndex, appendSignatureData, append_user_data, finishSignature, finish_user_data, data,
                   &dataLength) != 0;
}

// The result is not checked; Close does not raise on a failed close.
void TLitePDF::Close() { op<fn::Close>().none(); }

// ---- Units ----

void TLitePDF::SetUnit(TLitePDFUnit unitValue) { op<fn::SetUnit>().flag(unitValue); }

TLitePDFUnit TLitePDF::GetUnit() {
  // A value outside the known units raises through checkAPICall, with the library's message if it
  // recorded one during the call.
  const unsigned value = op<fn::GetUnit>().none();
  checkAPICall(value >= LitePDFUnit_mm && value <= LitePDFUnit_1000th_inch, fn::GetUnit::where);
  return static_cast<TLitePDFUnit>(value);
}

namespace {
// Factors of the four conversions, by unit (index 0: unknown).
struct UnitFactors {
  double mmToUnit, unitToMM, inchToUnit, unitToInch;
};
// Each row holds the factors for one unit value. In row 5, for example, inches convert 1:1 and
// millimetres by 25.4 and its reciprocal.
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
// A unit past LitePDFUnit_1000th_inch uses row 0, whose factors leave the value unchanged.
const UnitFactors& factorsOf(TLitePDFUnit unit) { return kFactors[unit <= LitePDFUnit_1000th_inch ? unit : 0]; }
}  // namespace

double TLitePDF::MMToUnitEx(TLitePDFUnit useUnit, double mmValue) { return mmValue * factorsOf(useUnit).mmToUnit; }
double TLitePDF::UnitToMMEx(TLitePDFUnit useUnit, double unitValue) { return unitValue * factorsOf(useUnit).unitToMM; }
double TLitePDF::InchToUnitEx(TLitePDFUnit useUnit, double inchValue) {
  return inchValue * factorsOf(useUnit).inchToUnit;
}
double TLitePDF::UnitToInchEx(TLitePDFUnit useUnit, double unitValue) {
  return unitValue * factorsOf(useUnit).unitToInch;
}
// Each of these asks the library for the current unit, so they need a document context and can
// raise.
double TLitePDF::MMToUnit(double mmValue) { return MMToUnitEx(GetUnit(), mmValue); }
double TLitePDF::UnitToMM(double unitValue) { return UnitToMMEx(GetUnit(), unitValue); }
double TLitePDF::InchToUnit(double inchValue) { return InchToUnitEx(GetUnit(), inchValue); }
double TLitePDF::UnitToInch(double unitValue) { return UnitToInchEx(GetUnit(), unitValue); }

// ---- Document ----

void TLitePDF::PrepareEncryption(const std::string& userPassword, const std::string& ownerPassword,
                                 unsigned permissions, unsigned algorithm) {
  // The Call is made first, so the library is loaded before the passwords are converted. An empty
  // owner password is passed as null.
  auto call = op<fn::PrepareEncryption>();
  const std::string owner = ansi(ownerPassword);
  call.flag(ansi(userPassword).c_str(), owner.empty() ? nullptr : owner.c_str(), permissions, algorithm);
}

void TLitePDF::CreateFileDocument(const std::string& fileName) {
  op<fn::CreateFileDocument>().flag(ansi(fileName).c_str());
}

void TLitePDF::CreateFileDocumentW(const std::string& fileName) {
  op<fn::CreateFileDocumentW>().flag(wptr(wide(fileName)));
}

void TLitePDF::CreateMemDocument() { op<fn::CreateMemDocument>().flag(); }

void TLitePDF::LoadFromFileW(const std::string& fileName, const std::string& password, bool loadCompletely,
                             bool forUpdate) {
  auto call = op<fn::LoadFromFileW>();
  // The check is made on the converted name, the same text the library receives.
  const std::u16string name = wide(fileName);
  call.require(!name.empty(), "Length(fileName) > 0")
      .flag(wptr(name), ansi(password).c_str(), toBOOL(loadCompletely), toBOOL(forUpdate));
}

void TLitePDF::LoadFromData(const std::uint8_t* data, unsigned dataLength, const std::string& password,
                            bool forUpdate) {
  op<fn::LoadFromData>()
      .require(data != nullptr, "data <> nil")
      .flag(data, dataLength, ansi(password).c_str(), toBOOL(forUpdate));
}

void TLitePDF::SaveToFile(const std::string& fileName) { op<fn::SaveToFile>().flag(ansi(fileName).c_str()); }

void TLitePDF::SaveToFileW(const std::string& fileName) { op<fn::SaveToFileW>().flag(wptr(wide(fileName))); }

bool TLitePDF::SaveToData(std::uint8_t* data, unsigned& dataLength) {
  return op<fn::SaveToData>().none(data, &dataLength) != 0;
}

// A null document pointer raises through id.
void* TLitePDF::GetPoDoFoDocument() { return op<fn::GetPoDoFoDocument>().id(); }

void TLitePDF::DrawDebugPage(const std::string& filename) { op<fn::DrawDebugPage>().flag(ansi(filename).c_str()); }

// ---- Pages ----

unsigned TLitePDF::GetPageCount() {
  unsigned count = 0;
  op<fn::GetPageCount>().flag(&count);
  return count;
}

void TLitePDF::GetPageSize(unsigned pageIndex, unsigned& width_u, unsigned& height_u) {
  op<fn::GetPageSize>().flag(pageIndex, &width_u, &height_u);
}

int TLitePDF::GetPageRotation(unsigned pageIndex) {
  int degrees = 0;
  op<fn::GetPageRotation>().flag(pageIndex, &degrees);
  return degrees;
}

void TLitePDF::SetPageRotation(unsigned pageIndex, int degrees) { op<fn::SetPageRotation>().flag(pageIndex, degrees); }

HDC TLitePDF::AddPage(unsigned width_u, unsigned height_u, unsigned width_px, unsigned height_px, unsigned drawFlags) {
  return op<fn::AddPage>().id(width_u, height_u, width_px, height_px, drawFlags);
}

HDC TLitePDF::InsertPage(unsigned pageIndex, unsigned width_u, unsigned height_u, unsigned width_px, unsigned height_px,
                         unsigned drawFlags) {
  return op<fn::InsertPage>().id(pageIndex, width_u, height_u, width_px, height_px, drawFlags);
}

HDC TLitePDF::UpdatePage(unsigned pageIndex, unsigned width_px, unsigned height_px, unsigned drawFlags) {
  return op<fn::UpdatePage>().id(pageIndex, width_px, height_px, drawFlags);
}

// A null DC is refused before the library is called.
void TLitePDF::FinishPage(HDC dc) { op<fn::FinishPage>().require(dc != nullptr, "dc <> HDC(0)").flag(dc); }

void TLitePDF::DeletePage(unsigned pageIndex) { op<fn::DeletePage>().flag(pageIndex); }

void TLitePDF::AddPagesFrom(TLitePDF* from, unsigned pageIndex, unsigned pageCount) {
  // The source needs a context of its own, so a TLitePDF that was never used as a document cannot
  // be copied from.
  op<fn::AddPagesFrom>()
      .require(from != nullptr, "from <> nil")
      .require(from != this, "from != self")
      .require(from->context != nullptr, "from.context <> nil")
      .flag(from->context, pageIndex, pageCount);
}

void TLitePDF::InsertPageFrom(unsigned pageIndexTo, TLitePDF* from, unsigned pageIndexFrom) {
  op<fn::InsertPageFrom>()
      .require(from != nullptr, "from <> nil")
      .require(from != this, "from != self")
      .require(from->context != nullptr, "from.context <> nil")
      .flag(pageIndexTo, from->context, pageIndexFrom);
}

// ---- Resources ----

HDC TLitePDF::AddResource(unsigned width_u, unsigned height_u, unsigned width_px, unsigned height_px,
                          unsigned drawFlags) {
  return op<fn::AddResource>().id(width_u, height_u, width_px, height_px, drawFlags);
}

unsigned TLitePDF::FinishResource(HDC dc) {
  return op<fn::FinishResource>().require(dc != nullptr, "dc <> HDC(0)").id(dc);
}

unsigned TLitePDF::AddPageFromAsResource(TLitePDF* from, unsigned pageIndex, bool useTrimBox) {
  return op<fn::AddPageFromAsResource>()
      .require(from != nullptr, "from <> nil")
      .require(from != this, "from != self")
      .require(from->context != nullptr, "from.context <> nil")
      .id(from->context, pageIndex, toBOOL(useTrimBox));
}

unsigned TLitePDF::PageToResource(unsigned pageIndex) { return op<fn::PageToResource>().id(pageIndex); }

void TLitePDF::GetResourceSize(unsigned resourceID, unsigned& width_u, unsigned& height_u) {
  op<fn::GetResourceSize>().flag(resourceID, &width_u, &height_u);
}

void TLitePDF::DrawResource(unsigned resourceID, unsigned pageIndex, TLitePDFUnit unitValue, int x, int y, int scaleX,
                            int scaleY) {
  op<fn::DrawResource>().flag(resourceID, pageIndex, unitValue, x, y, scaleX, scaleY);
}

void TLitePDF::DrawResourceWithMatrix(unsigned resourceID, unsigned pageIndex, double a, double b, double c, double d,
                                      double e, double f) {
  // Matrix entries go to the library as thousandths, truncated toward zero: 1.2345 becomes 1234
  // and -0.0019 becomes -1.
  auto scaled = [](double v) { return static_cast<int>(std::trunc(v * 1000.0)); };
  op<fn::DrawResourceWithMatrix>().flag(resourceID, pageIndex, scaled(a), scaled(b), scaled(c), scaled(d), scaled(e),
                                        scaled(f));
}

// ---- Document information ----

void TLitePDF::SetDocumentInfo(const std::string& name, const std::string& value) {
  op<fn::SetDocumentInfo>().flag(ansi(name).c_str(), wptr(wide(value)));
}

bool TLitePDF::GetDocumentInfoExists(const std::string& name) {
  LPDF_BOOL exists = 0;
  op<fn::GetDocumentInfoExists>().flag(ansi(name).c_str(), &exists);
  return exists != 0;
}

std::string TLitePDF::GetDocumentInfo(const std::string& name) {
  auto call = op<fn::GetDocumentInfo>();
  const std::string key = ansi(name);
  // key is a named local, so its pointer stays valid across both calls that text16 makes.
  return call.text16(false, key.c_str());
}

bool TLitePDF::GetDocumentIsSigned() {
  LPDF_BOOL isSigned = 0;
  op<fn::GetDocumentIsSigned>().flag(&isSigned);
  return isSigned != 0;
}

// ---- Signatures (beyond the signing path) ----

std::string TLitePDF::GetSignatureName(unsigned index) { return op<fn::GetSignatureName>().text8(index); }

bool TLitePDF::GetSignatureHasData(unsigned index) {
  LPDF_BOOL hasData = 0;
  op<fn::GetSignatureHasData>().flag(index, &hasData);
  return hasData != 0;
}

bool TLitePDF::GetSignatureData(unsigned index, std::uint8_t* data, unsigned& dataLength) {
  return op<fn::GetSignatureData>().none(index, data, &dataLength) != 0;
}

bool TLitePDF::GetSignatureRanges(unsigned index, std::uint64_t* pRangesArray, unsigned& pRangesArrayLength) {
  return op<fn::GetSignatureRanges>().none(index, pRangesArray, &pRangesArrayLength) != 0;
}

TDateTime TLitePDF::GetSignatureDate(unsigned index) {
  std::int64_t seconds = 0;
  op<fn::GetSignatureDate>().flag(index, &seconds);
  return unixSecondsToDateTime(seconds);
}

std::string TLitePDF::GetSignatureReason(unsigned index) { return op<fn::GetSignatureReason>().text16(true, index); }

std::string TLitePDF::GetSignatureLocation(unsigned index) {
  return op<fn::GetSignatureLocation>().text16(true, index);
}

std::string TLitePDF::GetSignatureCreator(unsigned index) { return op<fn::GetSignatureCreator>().text8(index); }

void TLitePDF::SetSignatureAppearance(unsigned index, TLitePDFAppearance appearanceType, unsigned resourceID,
                                      int offsetX_u, int offsetY_u) {
  op<fn::SetSignatureAppearance>().flag(index, appearanceType, resourceID, offsetX_u, offsetY_u);
}

void TLitePDF::AddSignerPEM(const std::uint8_t* pemData, unsigned pemDataLength, const std::uint8_t* pkeyData,
                            unsigned pkeyDataLength, const std::string& pkeyPassword) {
  op<fn::AddSignerPEM>().flag(pemData, pemDataLength, pkeyData, pkeyDataLength, ansi(pkeyPassword).c_str());
}

void TLitePDF::SaveToFileWithSignW(const std::string& fileName, unsigned signatureIndex) {
  op<fn::SaveToFileWithSignW>().flag(wptr(wide(fileName)), signatureIndex);
}

bool TLitePDF::SaveToDataWithSign(unsigned signatureIndex, std::uint8_t* data, unsigned& dataLength) {
  return op<fn::SaveToDataWithSign>().none(signatureIndex, data, &dataLength) != 0;
}

void TLitePDF::SaveToFileWithSignManualW(const std::string& fileName, unsigned signatureIndex,
                                         TLitePDFAppendSignatureDataFunc appendSignatureData, void* append_user_data,
                                         TLitePDFFinishSignatureFunc finishSignature, void* finish_user_data) {
  op<fn::SaveToFileWithSignManualW>()
      .require(appendSignatureData != nullptr, "Assigned(appendSignatureData)")
      .require(finishSignature != nullptr, "Assigned(finishSignature)")
      .flag(wptr(wide(fileName)), signatureIndex, appendSignatureData, append_user_data, finishSignature,
            finish_user_data);
}

// ---- Embedded files ----

void TLitePDF::EmbedFile(const std::string& fileName) { op<fn::EmbedFile>().flag(ansi(fileName).c_str()); }

void TLitePDF::EmbedFileW(const std::string& fileName) { op<fn::EmbedFileW>().flag(wptr(wide(fileName))); }

void TLitePDF::EmbedData(const std::string& fileName, const std::uint8_t* data, unsigned dataLength) {
  op<fn::EmbedData>().require(data != nullptr, "data <> nil").flag(ansi(fileName).c_str(), data, dataLength);
}

void TLitePDF::EmbedDataW(const std::string& fileName, const std::uint8_t* data, unsigned dataLength) {
  op<fn::EmbedDataW>().require(data != nullptr, "data <> nil").flag(wptr(wide(fileName)), data, dataLength);
}

// The library's count is returned unchecked; no failure turns into an exception here.
int TLitePDF::GetEmbeddedFileCount() { return op<fn::GetEmbeddedFileCount>().none(); }

std::string TLitePDF::GetEmbeddedFileName(unsigned index) { return op<fn::GetEmbeddedFileName>().text8(index); }

std::string TLitePDF::GetEmbeddedFileNameW(unsigned index) {
  return op<fn::GetEmbeddedFileNameW>().text16(true, index);
}

bool TLitePDF::GetEmbeddedFileData(unsigned index, std::uint8_t* data, unsigned& dataLength) {
  return op<fn::GetEmbeddedFileData>().none(index, data, &dataLength) != 0;
}

// ---- Annotations and bookmarks ----

void TLitePDF::CreateLinkAnnotation(unsigned annotationPageIndex, const TRect& r, unsigned annotationFlags,
                                    unsigned annotationResourceID, unsigned destinationPageIndex,
                                    unsigned destinationX_u, unsigned destinationY_u,
                                    const std::string& destinationDescription) {
  // Width and height are taken in int arithmetic, without the range check that CreateSignature
  // makes.
  op<fn::CreateLinkAnnotation>().flag(annotationPageIndex, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                      annotationFlags, annotationResourceID, destinationPageIndex, destinationX_u,
                                      destinationY_u, wptr(wide(destinationDescription)));
}

unsigned TLitePDF::CreateBookmarkRoot(const std::string& title, unsigned flags, std::uint32_t titleColor,
                                      unsigned destinationPageIndex, unsigned destinationX_u, unsigned destinationY_u) {
  // The colour and its 8- and 16-bit right shifts put each byte of the converted colour, low byte
  // first, in the low bits of one argument.
  const std::uint32_t rgb = colorToRGB(titleColor);
  return op<fn::CreateBookmarkRoot>().id(wptr(wide(title)), flags, rgb, rgb >> 8, rgb >> 16, destinationPageIndex,
                                         destinationX_u, destinationY_u);
}

unsigned TLitePDF::CreateBookmarkChild(unsigned parentBookmarkID, const std::string& title, unsigned flags,
                                       std::uint32_t titleColor, unsigned destinationPageIndex, unsigned destinationX_u,
                                       unsigned destinationY_u) {
  const std::uint32_t rgb = colorToRGB(titleColor);
  return op<fn::CreateBookmarkChild>().id(parentBookmarkID, wptr(wide(title)), flags, rgb, rgb >> 8, rgb >> 16,
                                          destinationPageIndex, destinationX_u, destinationY_u);
}

unsigned TLitePDF::CreateBookmarkSibling(unsigned previousBookmarkID, const std::string& title, unsigned flags,
                                         std::uint32_t titleColor, unsigned destinationPageIndex,
                                         unsigned destinationX_u, unsigned destinationY_u) {
  const std::uint32_t rgb = colorToRGB(titleColor);
  return op<fn::CreateBookmarkSibling>().id(previousBookmarkID, wptr(wide(title)), flags, rgb, rgb >> 8, rgb >> 16,
                                            destinationPageIndex, destinationX_u, destinationY_u);
}

}  // namespace zuzudid::pdf
