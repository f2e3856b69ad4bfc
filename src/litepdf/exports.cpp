// The exported C functions: each checks its arguments, runs the context operation and turns
// a failure into the error callback plus a FALSE result. Nothing else leaves the library.
#include <cstring>
#include <new>
#include <string>

#include <qpdf/QPDFExc.hh>

#include "litepdf/context.h"
#include "litepdf/errors.h"
#include "litepdf/litepdf_api.h"
#include "litepdf/output.h"
#include "text/text.h"

#ifndef LITEPDF_VERSION_MICRO
// The micro and build numbers default to 0 when the build defines none.
#define LITEPDF_VERSION_MICRO 0
#endif
#ifndef LITEPDF_VERSION_BUILD
#define LITEPDF_VERSION_BUILD 0
#endif

// Gives each exported function C linkage, with no name mangling, and default symbol visibility.
#define LITEPDF_EXPORT extern "C" __attribute__((visibility("default")))

using namespace zuzudid::litepdf;
namespace text = zuzudid::text;

namespace {

// Runs one operation and turns the outcome into the C result: 1 on success, or 0 after the error
// callback has received a code and a message. A null context returns 0 without any callback, since
// there is nothing to report to. The order of the catches matters: CallbackAbort comes first so
// the caller's exception escapes unchanged, and bad_alloc comes before the general std::exception
// so that it is reported as out of memory.
template <class F>
LPDF_BOOL guarded(void* ctx, F&& f) {
  auto* c = static_cast<Context*>(ctx);
  if (c == nullptr) return 0;
  try {
    f(*c);
    return 1;
  } catch (CallbackAbort& abort) {
    // The caller's own exception, unchanged; everything of ours is already cleaned up.
    std::rethrow_exception(abort.inner);
  } catch (const LibraryError& e) {
    c->reportError(e.code(), e.what());
  } catch (const QPDFExc& e) {
    c->reportError(kErrorInvalidData, ("The document cannot be read: " + e.getMessageDetail()).c_str());
  } catch (const std::bad_alloc&) {
    c->reportError(kErrorOutOfMemory, "Out of memory");
  } catch (const std::exception& e) {
    c->reportError(kErrorInvalidData, e.what());
  }
  return 0;
}

// A failed argument check throws kErrorInvalidParameter, which guarded() turns into the callback
// and a 0 result.
void require(bool condition, const char* what) {
  if (!condition) throw LibraryError(kErrorInvalidParameter, what);
}

// A null C string counts as empty, so optional text arguments may be null.
std::string ansi(const char* s) { return s ? std::string(s) : std::string(); }

// Copies a NUL-terminated lpdf_wchar string into UTF-16 one unit at a time; null gives an empty
// string.
std::u16string wide(const lpdf_wchar* s) {
  std::u16string out;
  if (s) {
    while (*s) out.push_back(static_cast<char16_t>(*s++));
  }
  return out;
}

// A file name must be non-empty. The ANSI name is converted to UTF-8 before it reaches the
// context.
std::string pathFromAnsi(const char* s) {
  require(s != nullptr && *s != '\0', "The file name is empty");
  return text::ansiToUtf8(s);
}

std::string pathFromWide(const lpdf_wchar* s) {
  require(s != nullptr && *s != 0, "The file name is empty");
  return text::utf16ToUtf8(wide(s));
}

// Copies a value out under the in/out length rule: a null buffer asks for the length; a
// buffer too small fails; the terminating NUL is written when there is room for it.
template <class Out, class Value>
void copyOut(const Value& value, Out* buffer, unsigned* length) {
  require(length != nullptr, "The length pointer is null");
  // The length counts value units without the terminator. With a value of 5 units, *length 5
  // succeeds with no NUL written, *length 6 also writes the NUL, and *length 4 fails with *length
  // set to 5.
  const auto needed = static_cast<unsigned>(value.size());
  if (buffer == nullptr) {
    *length = needed;
    return;
  }
  if (*length < needed) {
    *length = needed;
    throw LibraryError(kErrorInsufficientBuffer, "The buffer is too small; " + std::to_string(needed) + " are needed");
  }
  const unsigned room = *length;
  for (unsigned i = 0; i < needed; ++i) buffer[i] = static_cast<Out>(value[i]);
  if (room > needed) buffer[needed] = Out{};
  *length = needed;
}

// The file sink is opened before the save starts, and the request's mode decides whether the save
// also signs.
void saveToFile(Context& c, const std::string& path, const SaveRequest& request) {
  FileSink sink(path);
  c.save(sink, request);
}

// Asks the context for the exact output size first, so a null buffer can report it and a short
// buffer fails before anything is written. A size that does not fit the unsigned length is
// refused.
void saveToData(Context& c, const SaveRequest& request, uint8_t* data, unsigned* dataLength) {
  require(dataLength != nullptr, "The length pointer is null");
  const std::uint64_t size = c.outputSize(request);
  if (size > 0xFFFFFFFFu) throw LibraryError(kErrorNotSupported, "The document is too large to be saved to memory");
  if (data == nullptr) {
    *dataLength = static_cast<unsigned>(size);
    return;
  }
  if (*dataLength < size) {
    *dataLength = static_cast<unsigned>(size);
    throw LibraryError(kErrorInsufficientBuffer,
                       "The buffer is too small; " + std::to_string(size) + " bytes are needed");
  }
  // The sink gets the caller's whole buffer. *dataLength is set to the computed size only after
  // the save succeeds.
  MemorySink sink(data, *dataLength);
  c.save(sink, request);
  *dataLength = static_cast<unsigned>(size);
}

// Manual signing needs both callbacks, and a missing one is refused. The user data pointers are
// stored with the callbacks in the request without any check.
SaveRequest manualRequest(unsigned index, litePDFAppendSignatureDataFunc append, void* appendUserData,
                          litePDFFinishSignatureFunc finish, void* finishUserData) {
  require(append != nullptr, "The append callback is missing");
  require(finish != nullptr, "The finish callback is missing");
  SaveRequest r;
  r.mode = SignMode::Manual;
  r.signatureIndex = index;
  r.manual = ManualSigning{append, appendUserData, finish, finishUserData};
  return r;
}

// Builds a request in the library's own signing mode for the signature at index; it has no
// callbacks.
SaveRequest ownRequest(unsigned index) {
  SaveRequest r;
  r.mode = SignMode::Own;
  r.signatureIndex = index;
  return r;
}

}  // namespace

// Each out pointer is optional and null ones are skipped. The call needs no context and reports
// nothing.
LITEPDF_EXPORT void litePDF_GetVersion(unsigned int* major, unsigned int* minor, unsigned int* micro,
                                       unsigned int* build) {
  if (major) *major = LITEPDF_API_MAJOR;
  if (minor) *minor = LITEPDF_API_MINOR;
  if (micro) *micro = LITEPDF_VERSION_MICRO;
  if (build) *build = LITEPDF_VERSION_BUILD;
}

// Only an allocation failure is caught, and it gives a null context; guarded() then returns 0 for
// every call made with it.
LITEPDF_EXPORT void* litePDF_CreateContext(litePDFErrorCB on_error, void* on_error_user_data) {
  try {
    return new Context(on_error, on_error_user_data);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Deleting a null pointer does nothing, so freeing the result of a failed creation is allowed.
LITEPDF_EXPORT void litePDF_FreeContext(void* ctx) { delete static_cast<Context*>(ctx); }

LITEPDF_EXPORT LPDF_BOOL litePDF_SetEvalFontFlagCallback(void* ctx, litePDFEvalFontFlagCB callback,
                                                         void* callback_user_data) {
  // The built-in typeface of the appearances needs no font decision: the callback is accepted
  // and never called.
  (void)callback;
  (void)callback_user_data;
  // guarded() still returns 0 here for a null context.
  return guarded(ctx, [](Context&) {});
}

LITEPDF_EXPORT LPDF_BOOL litePDF_SetUnit(void* ctx, unsigned int unitValue) {
  return guarded(ctx, [&](Context& c) { c.setUnit(unitValue); });
}

// Not routed through guarded(): a null context gives LITEPDF_UNIT_UNKNOWN instead of a failure
// report.
LITEPDF_EXPORT unsigned int litePDF_GetUnit(void* ctx) {
  auto* c = static_cast<Context*>(ctx);
  return c ? c->unit() : static_cast<unsigned>(LITEPDF_UNIT_UNKNOWN);
}

// The loadCompletely and forUpdate arguments are ignored. The password is taken as ANSI text and
// converted to UTF-8, and null counts as no password.
LITEPDF_EXPORT LPDF_BOOL litePDF_LoadFromFile(void* ctx, const char* fileName, const char* password,
                                              LPDF_BOOL /*loadCompletely*/, LPDF_BOOL /*forUpdate*/) {
  return guarded(ctx, [&](Context& c) { c.loadFromFile(pathFromAnsi(fileName), text::ansiToUtf8(ansi(password))); });
}

// Same as the ANSI form except that the file name is wide; the password is still an ANSI string.
LITEPDF_EXPORT LPDF_BOOL litePDF_LoadFromFileW(void* ctx, const lpdf_wchar* fileName, const char* password,
                                               LPDF_BOOL /*loadCompletely*/, LPDF_BOOL /*forUpdate*/) {
  return guarded(ctx, [&](Context& c) { c.loadFromFile(pathFromWide(fileName), text::ansiToUtf8(ansi(password))); });
}

// Only a null data pointer is refused here; the length goes to the context as given.
LITEPDF_EXPORT LPDF_BOOL litePDF_LoadFromData(void* ctx, const uint8_t* data, unsigned int dataLength,
                                              const char* password, LPDF_BOOL /*forUpdate*/) {
  return guarded(ctx, [&](Context& c) {
    require(data != nullptr, "No data was given");
    c.loadFromData(data, dataLength, text::ansiToUtf8(ansi(password)));
  });
}

// A default SaveRequest saves without signing.
LITEPDF_EXPORT LPDF_BOOL litePDF_SaveToFile(void* ctx, const char* fileName) {
  return guarded(ctx, [&](Context& c) { saveToFile(c, pathFromAnsi(fileName), SaveRequest{}); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_SaveToFileW(void* ctx, const lpdf_wchar* fileName) {
  return guarded(ctx, [&](Context& c) { saveToFile(c, pathFromWide(fileName), SaveRequest{}); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_SaveToData(void* ctx, uint8_t* data, unsigned int* dataLength) {
  return guarded(ctx, [&](Context& c) { saveToData(c, SaveRequest{}, data, dataLength); });
}

// Returns no result: a null context is ignored and nothing is reported.
LITEPDF_EXPORT void litePDF_Close(void* ctx) {
  if (auto* c = static_cast<Context*>(ctx)) c->close();
}

LITEPDF_EXPORT LPDF_BOOL litePDF_GetPageCount(void* ctx, unsigned int* pageCount) {
  return guarded(ctx, [&](Context& c) {
    require(pageCount != nullptr, "The count pointer is null");
    *pageCount = c.pageCount();
  });
}

// Both out pointers are checked before the context fills them.
LITEPDF_EXPORT LPDF_BOOL litePDF_GetPageSize(void* ctx, unsigned int pageIndex, unsigned int* width_u,
                                             unsigned int* height_u) {
  return guarded(ctx, [&](Context& c) {
    require(width_u != nullptr && height_u != nullptr, "The size pointers are null");
    c.pageSize(pageIndex, *width_u, *height_u);
  });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_GetPageRotation(void* ctx, unsigned int pageIndex, int* out_degrees) {
  return guarded(ctx, [&](Context& c) {
    require(out_degrees != nullptr, "The rotation pointer is null");
    *out_degrees = c.pageRotation(pageIndex);
  });
}

// The key name is ANSI text converted to UTF-8. The value is wide text, and null counts as empty.
LITEPDF_EXPORT LPDF_BOOL litePDF_SetDocumentInfo(void* ctx, const char* name, const lpdf_wchar* value) {
  return guarded(ctx, [&](Context& c) { c.setDocumentInfo(text::ansiToUtf8(ansi(name)), wide(value)); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_GetDocumentInfoExists(void* ctx, const char* name, LPDF_BOOL* pExists) {
  return guarded(ctx, [&](Context& c) {
    require(pExists != nullptr, "The result pointer is null");
    *pExists = c.documentInfoExists(text::ansiToUtf8(ansi(name))) ? 1 : 0;
  });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_GetDocumentInfo(void* ctx, const char* name, lpdf_wchar* value,
                                                 unsigned int* valueLength) {
  // The value comes back as UTF-16 units under copyOut's rule, so the length counts characters,
  // not bytes.
  return guarded(ctx, [&](Context& c) { copyOut(c.documentInfo(text::ansiToUtf8(ansi(name))), value, valueLength); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_GetDocumentIsSigned(void* ctx, LPDF_BOOL* pIsSigned) {
  return guarded(ctx, [&](Context& c) {
    require(pIsSigned != nullptr, "The result pointer is null");
    *pIsSigned = c.isSigned() ? 1 : 0;
  });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_GetSignatureCount(void* ctx, unsigned int* pCount) {
  return guarded(ctx, [&](Context& c) {
    require(pCount != nullptr, "The count pointer is null");
    *pCount = c.signatureCount();
  });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_GetSignatureName(void* ctx, unsigned int index, char* name, unsigned int* nameLength) {
  // The stored UTF-8 name is converted to ANSI before copying, so the length given is that of the
  // ANSI form.
  return guarded(ctx, [&](Context& c) { copyOut(text::utf8ToAnsi(c.signatureNameUtf8(index)), name, nameLength); });
}

// The name is passed as raw ANSI bytes, with no UTF-8 conversion, unlike the load and
// document-info functions.
LITEPDF_EXPORT LPDF_BOOL litePDF_CreateSignature(void* ctx, const char* name, unsigned int annotationPageIndex,
                                                 int annotationX_u, int annotationY_u, int annotationWidth_u,
                                                 int annotationHeight_u, unsigned int annotationFlags,
                                                 unsigned int* pAddedIndex) {
  return guarded(ctx, [&](Context& c) {
    require(pAddedIndex != nullptr, "The index pointer is null");
    *pAddedIndex = c.createSignature(ansi(name), annotationPageIndex, annotationX_u, annotationY_u, annotationWidth_u,
                                     annotationHeight_u, annotationFlags);
  });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_GetSignatureHasData(void* ctx, unsigned int index, LPDF_BOOL* pHasData) {
  return guarded(ctx, [&](Context& c) {
    require(pHasData != nullptr, "The result pointer is null");
    *pHasData = c.signatureHasData(index) ? 1 : 0;
  });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_GetSignatureData(void* ctx, unsigned int index, uint8_t* data,
                                                  unsigned int* dataLength) {
  // Signature data is copied byte for byte, so the length counts bytes.
  return guarded(ctx, [&](Context& c) { copyOut(c.signatureData(index), data, dataLength); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_GetSignatureRanges(void* ctx, unsigned int index, uint64_t* pRangesArray,
                                                    unsigned int* pRangesArrayLength) {
  // copyOut copies 64-bit values here, so the length counts array elements, not bytes.
  return guarded(ctx, [&](Context& c) { copyOut(c.signatureRanges(index), pRangesArray, pRangesArrayLength); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_SetSignatureDate(void* ctx, unsigned int index, int64_t dateOfSign) {
  return guarded(ctx, [&](Context& c) { c.setSignatureDate(index, dateOfSign); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_GetSignatureDate(void* ctx, unsigned int index, int64_t* pDateOfSign) {
  return guarded(ctx, [&](Context& c) {
    require(pDateOfSign != nullptr, "The date pointer is null");
    *pDateOfSign = c.signatureDate(index);
  });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_SetSignatureReason(void* ctx, unsigned int index, const lpdf_wchar* reason) {
  return guarded(ctx, [&](Context& c) { c.setSignatureReason(index, wide(reason)); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_GetSignatureReason(void* ctx, unsigned int index, lpdf_wchar* value,
                                                    unsigned int* valueLength) {
  return guarded(ctx, [&](Context& c) { copyOut(c.signatureReason(index), value, valueLength); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_SetSignatureLocation(void* ctx, unsigned int index, const lpdf_wchar* location) {
  return guarded(ctx, [&](Context& c) { c.setSignatureLocation(index, wide(location)); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_GetSignatureLocation(void* ctx, unsigned int index, lpdf_wchar* value,
                                                      unsigned int* valueLength) {
  return guarded(ctx, [&](Context& c) { copyOut(c.signatureLocation(index), value, valueLength); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_SetSignatureCreator(void* ctx, unsigned int index, const char* creator) {
  // The creator text is passed as given, with no conversion; null counts as empty.
  return guarded(ctx, [&](Context& c) { c.setSignatureCreator(index, ansi(creator)); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_GetSignatureCreator(void* ctx, unsigned int index, char* value,
                                                     unsigned int* valueLength) {
  return guarded(ctx,
                 [&](Context& c) { copyOut(text::utf8ToAnsi(c.signatureCreatorUtf8(index)), value, valueLength); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_SetSignatureSize(void* ctx, unsigned int requestBytes) {
  return guarded(ctx, [&](Context& c) { c.setSignatureSize(requestBytes); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_AddSignerPFX(void* ctx, const uint8_t* pfxData, unsigned int pfxDataLength,
                                              const char* pfxPassword) {
  return guarded(ctx, [&](Context& c) { c.addSignerPfx(pfxData, pfxDataLength, pfxPassword); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_AddSignerPEM(void* ctx, const uint8_t* pemData, unsigned int pemDataLength,
                                              const uint8_t* pkeyData, unsigned int pkeyDataLength,
                                              const char* pkeyPassword) {
  return guarded(ctx,
                 [&](Context& c) { c.addSignerPem(pemData, pemDataLength, pkeyData, pkeyDataLength, pkeyPassword); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_SetSignatureOptions(void* ctx, const litePDFSignatureOptions* options) {
  return guarded(ctx, [&](Context& c) {
    // structSize must be at least the size of the structure as this library knows it, so an older,
    // shorter structure is refused instead of being read past its end; a larger one is accepted.
    require(options != nullptr && options->structSize >= sizeof(litePDFSignatureOptions),
            "The signature options are missing or of an older form");
    require(options->profile <= LITEPDF_PROFILE_PADES_B_LTA, "Unknown signature profile");
    // Null strings become empty, and the policy digest is copied only when its pointer is
    // non-null. The whole option set then goes to the context in one call.
    auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    zuzudid::pades::SignatureOptions o;
    o.profile = static_cast<zuzudid::SignatureProfile>(options->profile);
    o.tsa.url = text(options->tsaUrl);
    o.tsa.timeoutSeconds = options->tsaTimeoutSeconds;
    o.tsa.user = text(options->tsaUser);
    o.tsa.passwordFile = text(options->tsaPasswordFile);
    o.tsa.caFile = text(options->tsaCaFile);
    o.policyOid = text(options->policyOid);
    if (options->policyDigest != nullptr) {
      o.policyDigest.assign(options->policyDigest, options->policyDigest + options->policyDigestLength);
    }
    o.signatureSize = options->signatureSize;
    o.revocation.timeoutSeconds = options->revocationTimeoutSeconds;
    o.revocation.cacheFolder = text(options->revocationCacheFolder);
    o.policyUri = text(options->policyUri);
    c.setSignatureOptions(std::move(o));
  });
}

// Has no signature index and no in-memory form: the whole save goes to the named file through the
// context's archive-timestamp path.
LITEPDF_EXPORT LPDF_BOOL litePDF_SaveToFileWithArchiveTimestamp(void* ctx, const char* fileName) {
  return guarded(ctx, [&](Context& c) {
    FileSink sink(pathFromAnsi(fileName));
    c.saveWithArchiveTimestamp(sink);
  });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_SaveToFileWithSign(void* ctx, const char* fileName, unsigned int signatureIndex) {
  // Signs the signature at signatureIndex in the library's own signing mode while saving to the
  // file.
  return guarded(ctx, [&](Context& c) { saveToFile(c, pathFromAnsi(fileName), ownRequest(signatureIndex)); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_SaveToFileWithSignW(void* ctx, const lpdf_wchar* fileName,
                                                     unsigned int signatureIndex) {
  return guarded(ctx, [&](Context& c) { saveToFile(c, pathFromWide(fileName), ownRequest(signatureIndex)); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_SaveToDataWithSign(void* ctx, unsigned int signatureIndex, uint8_t* data,
                                                    unsigned int* dataLength) {
  return guarded(ctx, [&](Context& c) { saveToData(c, ownRequest(signatureIndex), data, dataLength); });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_SaveToFileWithSignManual(void* ctx, const char* fileName, unsigned int signatureIndex,
                                                          litePDFAppendSignatureDataFunc appendSignatureData,
                                                          void* append_user_data,
                                                          litePDFFinishSignatureFunc finishSignature,
                                                          void* finish_user_data) {
  // The request is built, and its callbacks checked, before the file name is converted and the
  // sink opened, so a missing callback fails before any file is touched.
  return guarded(ctx, [&](Context& c) {
    const SaveRequest r =
        manualRequest(signatureIndex, appendSignatureData, append_user_data, finishSignature, finish_user_data);
    saveToFile(c, pathFromAnsi(fileName), r);
  });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_SaveToFileWithSignManualW(void* ctx, const lpdf_wchar* fileName,
                                                           unsigned int signatureIndex,
                                                           litePDFAppendSignatureDataFunc appendSignatureData,
                                                           void* append_user_data,
                                                           litePDFFinishSignatureFunc finishSignature,
                                                           void* finish_user_data) {
  return guarded(ctx, [&](Context& c) {
    const SaveRequest r =
        manualRequest(signatureIndex, appendSignatureData, append_user_data, finishSignature, finish_user_data);
    saveToFile(c, pathFromWide(fileName), r);
  });
}

LITEPDF_EXPORT LPDF_BOOL litePDF_SaveToDataWithSignManual(
    void* ctx, unsigned int signatureIndex, litePDFAppendSignatureDataFunc appendSignatureData, void* append_user_data,
    litePDFFinishSignatureFunc finishSignature, void* finish_user_data, uint8_t* data, unsigned int* dataLength) {
  // The callbacks are checked before the buffer. With a null data pointer only the needed size is
  // given back and nothing is saved.
  return guarded(ctx, [&](Context& c) {
    const SaveRequest r =
        manualRequest(signatureIndex, appendSignatureData, append_user_data, finishSignature, finish_user_data);
    saveToData(c, r, data, dataLength);
  });
}
