#pragma once
// The C interface of the PDF library (litePDF.so). The binding (pdf/) loads the library at run
// time and looks every function up by name, so this header is the one place where the
// signatures are written down; the library's exports and the binding's function pointer types
// both come from it.
//
// Conventions shared by every function:
// - BOOL results: non-zero is success. On failure the library has already called the context's
//   error callback with a code (a Windows error number) and an 8-bit message.
// - char* text ("text8") is Windows-1252; lpdf_wchar* text ("text16") is UTF-16, NUL-terminated.
// - Lengths of output buffers are in/out: on entry the buffer's size, on return the number of
//   elements the full value needs (text lengths exclude the terminating NUL). A null buffer asks
//   for the length only.
// - Callbacks are called synchronously on the calling thread. An exception thrown by a callback
//   leaves through the library call unchanged, after the library has cleaned up (no output file
//   is left behind).
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int LPDF_BOOL;
typedef uint16_t lpdf_wchar;

/* Units of the coordinates that the library receives and returns. */
enum {
  LITEPDF_UNIT_UNKNOWN = 0,
  LITEPDF_UNIT_MM = 1,
  LITEPDF_UNIT_10TH_MM = 2,
  LITEPDF_UNIT_100TH_MM = 3,
  LITEPDF_UNIT_1000TH_MM = 4,
  LITEPDF_UNIT_INCH = 5,
  LITEPDF_UNIT_10TH_INCH = 6,
  LITEPDF_UNIT_100TH_INCH = 7,
  LITEPDF_UNIT_1000TH_INCH = 8
};

/* Version of the interface that this header describes: 2.0.x.y. */
enum { LITEPDF_API_MAJOR = 2, LITEPDF_API_MINOR = 0 };

typedef void (*litePDFErrorCB)(unsigned int code, const char* msg, void* user_data);
typedef unsigned int (*litePDFEvalFontFlagCB)(char* inout_faceName, unsigned int faceNameBufferSize, void* user_data);
typedef void (*litePDFAppendSignatureDataFunc)(const char* bytes, unsigned int bytes_len, void* user_data);
typedef void (*litePDFFinishSignatureFunc)(char* signature, unsigned int* signature_len, void* user_data);

/* The library's file version: major, minor, micro, build. Any pointer may be null. */
typedef void (*litePDF_GetVersion_t)(unsigned int* major, unsigned int* minor, unsigned int* micro,
                                     unsigned int* build);

typedef void* (*litePDF_CreateContext_t)(litePDFErrorCB on_error, void* on_error_user_data);
typedef void (*litePDF_FreeContext_t)(void* ctx);
typedef LPDF_BOOL (*litePDF_SetEvalFontFlagCallback_t)(void* ctx, litePDFEvalFontFlagCB callback,
                                                       void* callback_user_data);
typedef LPDF_BOOL (*litePDF_SetUnit_t)(void* ctx, unsigned int unitValue);
typedef unsigned int (*litePDF_GetUnit_t)(void* ctx);

typedef LPDF_BOOL (*litePDF_LoadFromFile_t)(void* ctx, const char* fileName, const char* password,
                                            LPDF_BOOL loadCompletely, LPDF_BOOL forUpdate);
typedef LPDF_BOOL (*litePDF_LoadFromFileW_t)(void* ctx, const lpdf_wchar* fileName, const char* password,
                                             LPDF_BOOL loadCompletely, LPDF_BOOL forUpdate);
typedef LPDF_BOOL (*litePDF_LoadFromData_t)(void* ctx, const uint8_t* data, unsigned int dataLength,
                                            const char* password, LPDF_BOOL forUpdate);
typedef LPDF_BOOL (*litePDF_SaveToFile_t)(void* ctx, const char* fileName);
typedef LPDF_BOOL (*litePDF_SaveToFileW_t)(void* ctx, const lpdf_wchar* fileName);
typedef LPDF_BOOL (*litePDF_SaveToData_t)(void* ctx, uint8_t* data, unsigned int* dataLength);
typedef void (*litePDF_Close_t)(void* ctx);

typedef LPDF_BOOL (*litePDF_GetPageCount_t)(void* ctx, unsigned int* pageCount);
typedef LPDF_BOOL (*litePDF_GetPageSize_t)(void* ctx, unsigned int pageIndex, unsigned int* width_u,
                                           unsigned int* height_u);
typedef LPDF_BOOL (*litePDF_GetPageRotation_t)(void* ctx, unsigned int pageIndex, int* out_degrees);

typedef LPDF_BOOL (*litePDF_SetDocumentInfo_t)(void* ctx, const char* name, const lpdf_wchar* value);
typedef LPDF_BOOL (*litePDF_GetDocumentInfoExists_t)(void* ctx, const char* name, LPDF_BOOL* pExists);
typedef LPDF_BOOL (*litePDF_GetDocumentInfo_t)(void* ctx, const char* name, lpdf_wchar* value,
                                               unsigned int* valueLength);
typedef LPDF_BOOL (*litePDF_GetDocumentIsSigned_t)(void* ctx, LPDF_BOOL* pIsSigned);

typedef LPDF_BOOL (*litePDF_GetSignatureCount_t)(void* ctx, unsigned int* pCount);
typedef LPDF_BOOL (*litePDF_GetSignatureName_t)(void* ctx, unsigned int index, char* name, unsigned int* nameLength);
typedef LPDF_BOOL (*litePDF_CreateSignature_t)(void* ctx, const char* name, unsigned int annotationPageIndex,
                                               int annotationX_u, int annotationY_u, int annotationWidth_u,
                                               int annotationHeight_u, unsigned int annotationFlags,
                                               unsigned int* pAddedIndex);
typedef LPDF_BOOL (*litePDF_GetSignatureHasData_t)(void* ctx, unsigned int index, LPDF_BOOL* pHasData);
typedef LPDF_BOOL (*litePDF_GetSignatureData_t)(void* ctx, unsigned int index, uint8_t* data, unsigned int* dataLength);
typedef LPDF_BOOL (*litePDF_GetSignatureRanges_t)(void* ctx, unsigned int index, uint64_t* pRangesArray,
                                                  unsigned int* pRangesArrayLength);
typedef LPDF_BOOL (*litePDF_SetSignatureDate_t)(void* ctx, unsigned int index, int64_t dateOfSign);
typedef LPDF_BOOL (*litePDF_GetSignatureDate_t)(void* ctx, unsigned int index, int64_t* pDateOfSign);
typedef LPDF_BOOL (*litePDF_SetSignatureReason_t)(void* ctx, unsigned int index, const lpdf_wchar* reason);
typedef LPDF_BOOL (*litePDF_GetSignatureReason_t)(void* ctx, unsigned int index, lpdf_wchar* value,
                                                  unsigned int* valueLength);
typedef LPDF_BOOL (*litePDF_SetSignatureLocation_t)(void* ctx, unsigned int index, const lpdf_wchar* location);
typedef LPDF_BOOL (*litePDF_GetSignatureLocation_t)(void* ctx, unsigned int index, lpdf_wchar* value,
                                                    unsigned int* valueLength);
typedef LPDF_BOOL (*litePDF_SetSignatureCreator_t)(void* ctx, unsigned int index, const char* creator);
typedef LPDF_BOOL (*litePDF_GetSignatureCreator_t)(void* ctx, unsigned int index, char* value,
                                                   unsigned int* valueLength);
typedef LPDF_BOOL (*litePDF_SetSignatureSize_t)(void* ctx, unsigned int requestBytes);
typedef LPDF_BOOL (*litePDF_AddSignerPFX_t)(void* ctx, const uint8_t* pfxData, unsigned int pfxDataLength,
                                            const char* pfxPassword);
typedef LPDF_BOOL (*litePDF_AddSignerPEM_t)(void* ctx, const uint8_t* pemData, unsigned int pemDataLength,
                                            const uint8_t* pkeyData, unsigned int pkeyDataLength,
                                            const char* pkeyPassword);
typedef LPDF_BOOL (*litePDF_SaveToFileWithSign_t)(void* ctx, const char* fileName, unsigned int signatureIndex);
typedef LPDF_BOOL (*litePDF_SaveToFileWithSignW_t)(void* ctx, const lpdf_wchar* fileName, unsigned int signatureIndex);
typedef LPDF_BOOL (*litePDF_SaveToDataWithSign_t)(void* ctx, unsigned int signatureIndex, uint8_t* data,
                                                  unsigned int* dataLength);
typedef LPDF_BOOL (*litePDF_SaveToFileWithSignManual_t)(void* ctx, const char* fileName, unsigned int signatureIndex,
                                                        litePDFAppendSignatureDataFunc appendSignatureData,
                                                        void* append_user_data,
                                                        litePDFFinishSignatureFunc finishSignature,
                                                        void* finish_user_data);
typedef LPDF_BOOL (*litePDF_SaveToFileWithSignManualW_t)(void* ctx, const lpdf_wchar* fileName,
                                                         unsigned int signatureIndex,
                                                         litePDFAppendSignatureDataFunc appendSignatureData,
                                                         void* append_user_data,
                                                         litePDFFinishSignatureFunc finishSignature,
                                                         void* finish_user_data);
typedef LPDF_BOOL (*litePDF_SaveToDataWithSignManual_t)(
    void* ctx, unsigned int signatureIndex, litePDFAppendSignatureDataFunc appendSignatureData, void* append_user_data,
    litePDFFinishSignatureFunc finishSignature, void* finish_user_data, uint8_t* data, unsigned int* dataLength);

/* The form of the signatures a context makes and where their timestamps and validation data
   come from (the driver reads its settings and hands them over). Text is UTF-8; null stands for
   empty. structSize is sizeof(litePDFSignatureOptions) of the caller, so that fields can be added. */
enum {
  LITEPDF_PROFILE_PKCS7 = 0,
  LITEPDF_PROFILE_PADES_B_B = 1,
  LITEPDF_PROFILE_PADES_B_T = 2,
  LITEPDF_PROFILE_PADES_B_LT = 3,
  LITEPDF_PROFILE_PADES_B_LTA = 4
};
typedef struct litePDFSignatureOptions {
  unsigned int structSize;
  unsigned int profile;
  const char* tsaUrl;
  unsigned int tsaTimeoutSeconds;
  const char* tsaUser;
  const char* tsaPasswordFile;
  const char* tsaCaFile;
  const char* policyOid;
  const uint8_t* policyDigest;
  unsigned int policyDigestLength;
  unsigned int signatureSize;
  unsigned int revocationTimeoutSeconds;
  const char* revocationCacheFolder;
  const char* policyUri;
} litePDFSignatureOptions;

typedef LPDF_BOOL (*litePDF_SetSignatureOptions_t)(void* ctx, const litePDFSignatureOptions* options);
/* Saves the loaded signed document with fresh validation data for all its signatures and a new
   document timestamp, as an archive does to keep them verifiable (fileName: text8). */
typedef LPDF_BOOL (*litePDF_SaveToFileWithArchiveTimestamp_t)(void* ctx, const char* fileName);

#ifdef __cplusplus
}
#endif
