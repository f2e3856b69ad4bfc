#pragma once
// TLitePDF: the object interface to our PDF library, the shared object "litePDF.so" that is
// loaded at run time (dlopen) from LitePDFDirectory, once per process and path, and never
// unloaded. One object owns one library context; every operation resolves its function by name
// ("litePDF_" + the operation), calls it and turns a failure into TLitePDFException.
//
// Text: the C++ interface takes and returns UTF-8. Arguments the library receives as 8-bit
// text are converted to Windows-1252 ("ANSI"), those it receives as wide text to UTF-16.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "pades/signature_profile.h"
#include "support/errors.h"

namespace zuzudid::pdf {

// A date and time as a count of days since 1899-12-30; the fraction is the time of day.
using TDateTime = double;

// A device-context handle of the drawing operations (never produced on this platform).
using HDC = void*;

struct TRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

enum TLitePDFUnit : std::uint8_t {
  LitePDFUnit_Unknown = 0,
  LitePDFUnit_mm = 1,
  LitePDFUnit_10th_mm = 2,
  LitePDFUnit_100th_mm = 3,
  LitePDFUnit_1000th_mm = 4,
  LitePDFUnit_inch = 5,
  LitePDFUnit_10th_inch = 6,
  LitePDFUnit_100th_inch = 7,
  LitePDFUnit_1000th_inch = 8
};

enum TLitePDFAppearance : std::uint8_t {
  LitePDFAppearance_Normal = 0,
  LitePDFAppearance_Rollover = 1,
  LitePDFAppearance_Down = 2
};

using TLitePDFErrorEvent = void (*)(unsigned code, const char* msg, void* user_data);
using TLitePDFEvalFontFlagCB = unsigned (*)(char* inout_faceName, unsigned faceNameBufferSize, void* user_data);
using TLitePDFAppendSignatureDataFunc = void (*)(const char* bytes, unsigned bytes_len, void* user_data);
using TLitePDFFinishSignatureFunc = void (*)(char* signature, unsigned* signature_len, void* user_data);

// Every failure of the binding. what() is the message in UTF-8; getMessage() the 8-bit
// (Windows-1252) text as the library reported it.
class TLitePDFException : public support::NamedError {
 public:
  // Create(pCode, pMsg): pMsg is 8-bit Windows-1252 text.
  TLitePDFException(unsigned pCode, const std::string& pMsgAnsi);
  // The plain message constructor: code 0 and an empty 8-bit message.
  explicit TLitePDFException(const std::string& utf8Message);
  TLitePDFException(const TLitePDFException& src) = default;
  TLitePDFException& operator=(const TLitePDFException& src) = default;

  unsigned getCode() const { return code_; }
  const std::string& getMessage() const { return msg_; }
  const char* className() const noexcept override { return "TLitePDFException"; }

 private:
  unsigned code_;
  std::string msg_;
};

// The directory put in front of the library's file name when it is loaded: empty (the
// system's search applies to the bare name) or a path ending with "/". Process-wide; reads and
// writes are safe from any thread, and a new value applies to objects that load afterwards.
void setLitePDFDirectory(const std::string& directory);
std::string getLitePDFDirectory();

// The library's file name.
inline constexpr const char* kLitePDFLibraryName = "litePDF.so";
// The library version the binding is written for.
inline constexpr unsigned kLitePDFVersionMajor = 2;
inline constexpr unsigned kLitePDFVersionMinor = 0;

// Whole seconds since 1970-01-01 00:00:00 of a date-time, taken as it is (no time zone);
// dates before 1970 give negative numbers. And back.
std::int64_t dateTimeToUnixSeconds(TDateTime value);
TDateTime unixSecondsToDateTime(std::int64_t seconds);

// The operations follow the library's functions one for one (the table of pdf/litepdf_functions.h);
// the thirteen that signing calls come first.
class TLitePDF {
 public:
  TLitePDF();
  virtual ~TLitePDF();
  TLitePDF(const TLitePDF&) = delete;
  TLitePDF& operator=(const TLitePDF&) = delete;

  // Hooks and accessors; none of these loads the library.
  void setOnError(TLitePDFErrorEvent pOnError, void* pOnErrorUserData);
  void SetEvalFontFlagCallback(TLitePDFEvalFontFlagCB callback, void* userData);
  unsigned getLastErrorCode() const { return lastErrorCode; }
  const std::string& getLastErrorMessage() const { return lastErrorMessage; }  // 8-bit text
  bool isLoaded() const { return lib != nullptr; }

  // The signing path: the thirteen operations that signing a document calls.
  void LoadFromFile(const std::string& fileName, const std::string& password, bool loadCompletely, bool forUpdate);
  unsigned GetSignatureCount();
  void SetSignatureSize(unsigned requestBytes);
  unsigned CreateSignature(const std::string& name, unsigned annotationPageIndex, const TRect& annotationPosition_u,
                           unsigned annotationFlags);
  void SetSignatureReason(unsigned index, const std::string& reason);
  void SetSignatureDate(unsigned index, TDateTime dateOfSign);
  void SetSignatureLocation(unsigned index, const std::string& location);
  void SetSignatureCreator(unsigned index, const std::string& creator);
  void AddSignerPFX(const std::uint8_t* pfxData, unsigned pfxDataLength, const std::string& pfxPassword);
  void SaveToFileWithSign(const std::string& fileName, unsigned signatureIndex);
  void SaveToFileWithSignManual(const std::string& fileName, unsigned signatureIndex,
                                TLitePDFAppendSignatureDataFunc appendSignatureData, void* append_user_data,
                                TLitePDFFinishSignatureFunc finishSignature, void* finish_user_data);
  bool SaveToDataWithSignManual(unsigned signatureIndex, TLitePDFAppendSignatureDataFunc appendSignatureData,
                                void* append_user_data, TLitePDFFinishSignatureFunc finishSignature,
                                void* finish_user_data, std::uint8_t* data, unsigned& dataLength);
  void Close();

  // Long-term signatures: the form of the signatures the library makes (its options come from
  // the server's settings, read by the caller), and the archive timestamp of a signed document.
  void SetSignatureOptions(const pades::SignatureOptions& options);
  void SaveToFileWithArchiveTimestamp(const std::string& fileName);

  // Units.
  void SetUnit(TLitePDFUnit unitValue);
  TLitePDFUnit GetUnit();
  double MMToUnit(double mmValue);
  double UnitToMM(double unitValue);
  double InchToUnit(double inchValue);
  double UnitToInch(double unitValue);
  static double MMToUnitEx(TLitePDFUnit useUnit, double mmValue);
  static double UnitToMMEx(TLitePDFUnit useUnit, double unitValue);
  static double InchToUnitEx(TLitePDFUnit useUnit, double inchValue);
  static double UnitToInchEx(TLitePDFUnit useUnit, double unitValue);

  // Document.
  void PrepareEncryption(const std::string& userPassword, const std::string& ownerPassword, unsigned permissions,
                         unsigned algorithm);
  void CreateFileDocument(const std::string& fileName);
  void CreateFileDocumentW(const std::string& fileName);
  void CreateMemDocument();
  void LoadFromFileW(const std::string& fileName, const std::string& password, bool loadCompletely, bool forUpdate);
  void LoadFromData(const std::uint8_t* data, unsigned dataLength, const std::string& password, bool forUpdate);
  void SaveToFile(const std::string& fileName);
  void SaveToFileW(const std::string& fileName);
  bool SaveToData(std::uint8_t* data, unsigned& dataLength);
  void* GetPoDoFoDocument();
  void DrawDebugPage(const std::string& filename);

  // Pages.
  unsigned GetPageCount();
  void GetPageSize(unsigned pageIndex, unsigned& width_u, unsigned& height_u);
  int GetPageRotation(unsigned pageIndex);
  void SetPageRotation(unsigned pageIndex, int degrees);
  HDC AddPage(unsigned width_u, unsigned height_u, unsigned width_px, unsigned height_px, unsigned drawFlags);
  HDC InsertPage(unsigned pageIndex, unsigned width_u, unsigned height_u, unsigned width_px, unsigned height_px,
                 unsigned drawFlags);
  HDC UpdatePage(unsigned pageIndex, unsigned width_px, unsigned height_px, unsigned drawFlags);
  void FinishPage(HDC dc);
  void DeletePage(unsigned pageIndex);
  void AddPagesFrom(TLitePDF* from, unsigned pageIndex, unsigned pageCount);
  void InsertPageFrom(unsigned pageIndexTo, TLitePDF* from, unsigned pageIndexFrom);

  // Resources.
  HDC AddResource(unsigned width_u, unsigned height_u, unsigned width_px, unsigned height_px, unsigned drawFlags);
  unsigned FinishResource(HDC dc);
  unsigned AddPageFromAsResource(TLitePDF* from, unsigned pageIndex, bool useTrimBox);
  unsigned PageToResource(unsigned pageIndex);
  void GetResourceSize(unsigned resourceID, unsigned& width_u, unsigned& height_u);
  void DrawResource(unsigned resourceID, unsigned pageIndex, TLitePDFUnit unitValue, int x, int y, int scaleX,
                    int scaleY);
  void DrawResourceWithMatrix(unsigned resourceID, unsigned pageIndex, double a, double b, double c, double d, double e,
                              double f);

  // Document information.
  void SetDocumentInfo(const std::string& name, const std::string& value);
  bool GetDocumentInfoExists(const std::string& name);
  std::string GetDocumentInfo(const std::string& name);
  bool GetDocumentIsSigned();

  // Signatures.
  std::string GetSignatureName(unsigned index);
  bool GetSignatureHasData(unsigned index);
  bool GetSignatureData(unsigned index, std::uint8_t* data, unsigned& dataLength);
  bool GetSignatureRanges(unsigned index, std::uint64_t* pRangesArray, unsigned& pRangesArrayLength);
  TDateTime GetSignatureDate(unsigned index);
  std::string GetSignatureReason(unsigned index);
  std::string GetSignatureLocation(unsigned index);
  std::string GetSignatureCreator(unsigned index);
  void SetSignatureAppearance(unsigned index, TLitePDFAppearance appearanceType, unsigned resourceID, int offsetX_u,
                              int offsetY_u);
  void AddSignerPEM(const std::uint8_t* pemData, unsigned pemDataLength, const std::uint8_t* pkeyData,
                    unsigned pkeyDataLength, const std::string& pkeyPassword);
  void SaveToFileWithSignW(const std::string& fileName, unsigned signatureIndex);
  bool SaveToDataWithSign(unsigned signatureIndex, std::uint8_t* data, unsigned& dataLength);
  void SaveToFileWithSignManualW(const std::string& fileName, unsigned signatureIndex,
                                 TLitePDFAppendSignatureDataFunc appendSignatureData, void* append_user_data,
                                 TLitePDFFinishSignatureFunc finishSignature, void* finish_user_data);

  // Embedded files.
  void EmbedFile(const std::string& fileName);
  void EmbedFileW(const std::string& fileName);
  void EmbedData(const std::string& fileName, const std::uint8_t* data, unsigned dataLength);
  void EmbedDataW(const std::string& fileName, const std::uint8_t* data, unsigned dataLength);
  int GetEmbeddedFileCount();
  std::string GetEmbeddedFileName(unsigned index);
  std::string GetEmbeddedFileNameW(unsigned index);
  bool GetEmbeddedFileData(unsigned index, std::uint8_t* data, unsigned& dataLength);

  // Annotations and bookmarks. Colours are 0x00BBGGRR values; system colours (high byte
  // 0xFF) resolve to their usual values.
  void CreateLinkAnnotation(unsigned annotationPageIndex, const TRect& annotationPosition_u, unsigned annotationFlags,
                            unsigned annotationResourceID, unsigned destinationPageIndex, unsigned destinationX_u,
                            unsigned destinationY_u, const std::string& destinationDescription);
  unsigned CreateBookmarkRoot(const std::string& title, unsigned flags, std::uint32_t titleColor,
                              unsigned destinationPageIndex, unsigned destinationX_u, unsigned destinationY_u);
  unsigned CreateBookmarkChild(unsigned parentBookmarkID, const std::string& title, unsigned flags,
                               std::uint32_t titleColor, unsigned destinationPageIndex, unsigned destinationX_u,
                               unsigned destinationY_u);
  unsigned CreateBookmarkSibling(unsigned previousBookmarkID, const std::string& title, unsigned flags,
                                 std::uint32_t titleColor, unsigned destinationPageIndex, unsigned destinationX_u,
                                 unsigned destinationY_u);

 private:
  // One operation of the common pattern, for the library function F of the table in
  // pdf/litepdf_functions.h (defined beside the operations).
  template <class F>
  class Call;
  template <class F>
  Call<F> op();
  // Library function F, looked up by name (GetProc).
  template <class F>
  typename F::type resolve();

  void ensureLibraryLoaded(const char* where);
  void* GetProc(const char* pProcIdent);
  void prepare(const std::string& where);
  void unloadLibrary();
  void resetLastError();
  void setLastError(unsigned code, const char* msg);
  void checkAPICall(bool ok, const std::string& where);

  static void litePDFError(unsigned code, const char* msg, void* user_data);
  static unsigned litePDFEvalFontFlag(char* inout_faceName, unsigned faceNameBufferSize, void* user_data);

  void* lib = nullptr;
  void* context = nullptr;
  TLitePDFErrorEvent onError = nullptr;
  void* onErrorUserData = nullptr;
  unsigned lastErrorCode = 0;
  std::string lastErrorMessage;
  TLitePDFEvalFontFlagCB onEvalFontFlag = nullptr;
  void* onEvalFontFlagUserData = nullptr;
};

}  // namespace zuzudid::pdf
