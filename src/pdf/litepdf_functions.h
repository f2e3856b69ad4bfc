/*
 * Every library function that TLitePDF calls is listed in one X-macro table per group, and each
 * row pairs an operation name with its function-pointer type. The same three tables are expanded
 * twice: once into one descriptor struct per row in namespace fn, holding the pointer type, the
 * exported symbol, the where text and the group, and once into one array of exported names per
 * group. A row added to a table therefore gets both its descriptor and its entry in that group's
 * array, with no second list to keep in step. TLitePDF's private resolve<F>() and op<F>() take
 * such a descriptor as F and read F::type from it.
 */
#pragma once
// The library functions that TLitePDF calls, in one table: each row names an operation (the
// library function is "litePDF_" followed by it) and the function's type. The rows come in three
// groups, so that what signing depends on is seen at a glance:
// - the life cycle: found when an object loads the library and frees its context;
// - the signing path: the thirteen operations the signing job and MPdfSigner call;
// - the rest of the binding's table, kept whole for callers of the full interface.
// From each row comes one descriptor in namespace fn (fn::LoadFromFile ...) with the function's
// type, its exported name and the where text of its operation.
#include "litepdf/litepdf_api.h"
#include "pdf/litepdf_binding.h"

namespace zuzudid::pdf::fn {

// Types of the operations that draw through a device context or work with resources, bookmarks
// and embedded files. Our library does not export them, so their look-up fails as any missing
// function does.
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

// clang-format off
#define ZUZUDID_LITEPDF_LIFE_CYCLE(X)                              \
  X(GetVersion,               litePDF_GetVersion_t)                \
  X(CreateContext,            litePDF_CreateContext_t)             \
  X(FreeContext,              litePDF_FreeContext_t)               \
  X(SetEvalFontFlagCallback,  litePDF_SetEvalFontFlagCallback_t)

// Each row's first column becomes a struct name in fn and, after "litePDF_", the exported name. It
// must be unique across all three tables: every group's descriptors share one namespace, so a
// repeated name fails to compile as a redefinition. The order of the rows here is the order of
// kSigningPathSymbols.
#define ZUZUDID_LITEPDF_SIGNING_PATH(X)                            \
  X(LoadFromFile,             litePDF_LoadFromFile_t)              \
  X(GetSignatureCount,        litePDF_GetSignatureCount_t)         \
  X(SetSignatureSize,         litePDF_SetSignatureSize_t)          \
  X(CreateSignature,          litePDF_CreateSignature_t)           \
  X(SetSignatureReason,       litePDF_SetSignatureReason_t)        \
  X(SetSignatureDate,         litePDF_SetSignatureDate_t)          \
  X(SetSignatureLocation,     litePDF_SetSignatureLocation_t)      \
  X(SetSignatureCreator,      litePDF_SetSignatureCreator_t)       \
  X(AddSignerPFX,             litePDF_AddSignerPFX_t)              \
  X(SaveToFileWithSign,       litePDF_SaveToFileWithSign_t)        \
  X(SaveToFileWithSignManual, litePDF_SaveToFileWithSignManual_t)  \
  X(SaveToDataWithSignManual, litePDF_SaveToDataWithSignManual_t)  \
  X(Close,                    litePDF_Close_t)

// GetUnit is here, although the signing job reads it: it only checks a placement there.
#define ZUZUDID_LITEPDF_OTHER(X)                                   \
  X(SetUnit,                  litePDF_SetUnit_t)                   \
  X(GetUnit,                  litePDF_GetUnit_t)                   \
  X(PrepareEncryption,        PrepareEncryption_t)                 \
  X(CreateFileDocument,       CreateFileDocument_t)                \
  X(CreateFileDocumentW,      CreateFileDocumentW_t)               \
  X(CreateMemDocument,        CreateMemDocument_t)                 \
  X(LoadFromFileW,            litePDF_LoadFromFileW_t)             \
  X(LoadFromData,             litePDF_LoadFromData_t)              \
  X(SaveToFile,               litePDF_SaveToFile_t)                \
  X(SaveToFileW,              litePDF_SaveToFileW_t)               \
  X(SaveToData,               litePDF_SaveToData_t)                \
  X(GetPoDoFoDocument,        GetPoDoFoDocument_t)                 \
  X(DrawDebugPage,            DrawDebugPage_t)                     \
  X(GetPageCount,             litePDF_GetPageCount_t)              \
  X(GetPageSize,              litePDF_GetPageSize_t)               \
  X(GetPageRotation,          litePDF_GetPageRotation_t)           \
  X(SetPageRotation,          SetPageRotation_t)                   \
  X(AddPage,                  AddPage_t)                           \
  X(InsertPage,               InsertPage_t)                        \
  X(UpdatePage,               UpdatePage_t)                        \
  X(FinishPage,               FinishPage_t)                        \
  X(DeletePage,               DeletePage_t)                        \
  X(AddPagesFrom,             AddPagesFrom_t)                      \
  X(InsertPageFrom,           InsertPageFrom_t)                    \
  X(AddResource,              AddResource_t)                       \
  X(FinishResource,           FinishResource_t)                    \
  X(AddPageFromAsResource,    AddPageFromAsResource_t)             \
  X(PageToResource,           PageToResource_t)                    \
  X(GetResourceSize,          GetResourceSize_t)                   \
  X(DrawResource,             DrawResource_t)                      \
  X(DrawResourceWithMatrix,   DrawResourceWithMatrix_t)            \
  X(SetDocumentInfo,          litePDF_SetDocumentInfo_t)           \
  X(GetDocumentInfoExists,    litePDF_GetDocumentInfoExists_t)     \
  X(GetDocumentInfo,          litePDF_GetDocumentInfo_t)           \
  X(GetDocumentIsSigned,      litePDF_GetDocumentIsSigned_t)       \
  X(GetSignatureName,         litePDF_GetSignatureName_t)          \
  X(GetSignatureHasData,      litePDF_GetSignatureHasData_t)       \
  X(GetSignatureData,         litePDF_GetSignatureData_t)          \
  X(GetSignatureRanges,       litePDF_GetSignatureRanges_t)        \
  X(GetSignatureDate,         litePDF_GetSignatureDate_t)          \
  X(GetSignatureReason,       litePDF_GetSignatureReason_t)        \
  X(GetSignatureLocation,     litePDF_GetSignatureLocation_t)      \
  X(GetSignatureCreator,      litePDF_GetSignatureCreator_t)       \
  X(SetSignatureAppearance,   SetSignatureAppearance_t)            \
  X(AddSignerPEM,             litePDF_AddSignerPEM_t)              \
  X(SaveToFileWithSignW,      litePDF_SaveToFileWithSignW_t)       \
  X(SaveToDataWithSign,       litePDF_SaveToDataWithSign_t)        \
  X(SaveToFileWithSignManualW, litePDF_SaveToFileWithSignManualW_t) \
  X(EmbedFile,                EmbedFile_t)                         \
  X(EmbedFileW,               EmbedFileW_t)                        \
  X(EmbedData,                EmbedData_t)                         \
  X(EmbedDataW,               EmbedDataW_t)                        \
  X(GetEmbeddedFileCount,     GetEmbeddedFileCount_t)              \
  X(GetEmbeddedFileName,      GetEmbeddedFileName_t)               \
  X(GetEmbeddedFileNameW,     GetEmbeddedFileNameW_t)              \
  X(GetEmbeddedFileData,      GetEmbeddedFileData_t)               \
  X(CreateLinkAnnotation,     CreateLinkAnnotation_t)              \
  X(CreateBookmarkRoot,       CreateBookmarkRoot_t)                \
  X(CreateBookmarkChild,      CreateBookmarkChild_t)               \
  X(CreateBookmarkSibling,    CreateBookmarkChild_t)                \
  X(SetSignatureOptions,      litePDF_SetSignatureOptions_t)       \
  X(SaveToFileWithArchiveTimestamp, litePDF_SaveToFileWithArchiveTimestamp_t)
// clang-format on

enum class Group { LifeCycle, SigningPath, Other };

// Expands one row into a struct. #Name turns the operation into a string literal, and adjacent
// literals join. For example, the row LoadFromFile of the signing path gives symbol
// "litePDF_LoadFromFile", where "TLitePDF.LoadFromFile", group Group::SigningPath and type
// litePDF_LoadFromFile_t. InGroup is pasted after Group::, so it must be exactly LifeCycle,
// SigningPath or Other.
#define ZUZUDID_LITEPDF_DESCRIPTOR(Name, Type, InGroup)     \
  struct Name {                                             \
    using type = Type;                                      \
    static constexpr const char* symbol = "litePDF_" #Name; \
    static constexpr const char* where = "TLitePDF." #Name; \
    static constexpr Group group = Group::InGroup;          \
  };
// The tables call X with two arguments, so each group has a two-argument adapter that supplies its
// own enumerator. Expanding a table with another group's adapter would still compile but would tag
// its rows with the wrong group.
#define ZUZUDID_LITEPDF_LIFE_CYCLE_DESCRIPTOR(Name, Type) ZUZUDID_LITEPDF_DESCRIPTOR(Name, Type, LifeCycle)
#define ZUZUDID_LITEPDF_SIGNING_PATH_DESCRIPTOR(Name, Type) ZUZUDID_LITEPDF_DESCRIPTOR(Name, Type, SigningPath)
// The third table also holds SetSignatureOptions and SaveToFileWithArchiveTimestamp, so the
// long-term signature operations are tagged Group::Other, not Group::SigningPath.
#define ZUZUDID_LITEPDF_OTHER_DESCRIPTOR(Name, Type) ZUZUDID_LITEPDF_DESCRIPTOR(Name, Type, Other)
// Each table is expanded exactly once here. The four helper macros are undefined right after, so
// they do not reach files that include this header, while the table macros themselves stay defined
// for later expansions such as the symbol arrays.
ZUZUDID_LITEPDF_LIFE_CYCLE(ZUZUDID_LITEPDF_LIFE_CYCLE_DESCRIPTOR)
ZUZUDID_LITEPDF_SIGNING_PATH(ZUZUDID_LITEPDF_SIGNING_PATH_DESCRIPTOR)
ZUZUDID_LITEPDF_OTHER(ZUZUDID_LITEPDF_OTHER_DESCRIPTOR)
#undef ZUZUDID_LITEPDF_LIFE_CYCLE_DESCRIPTOR
#undef ZUZUDID_LITEPDF_SIGNING_PATH_DESCRIPTOR
#undef ZUZUDID_LITEPDF_OTHER_DESCRIPTOR
#undef ZUZUDID_LITEPDF_DESCRIPTOR

// The exported names of one group, in table order.
#define ZUZUDID_LITEPDF_SYMBOL(Name, Type) "litePDF_" #Name,
inline constexpr const char* kLifeCycleSymbols[] = {ZUZUDID_LITEPDF_LIFE_CYCLE(ZUZUDID_LITEPDF_SYMBOL)};
// Thirteen names, from "litePDF_LoadFromFile" to "litePDF_Close", in the signing table's order.
// Each row leaves a trailing comma, which a braced initializer allows. The array's length comes
// from the table itself, so std::size gives the row count with no separate constant to update.
inline constexpr const char* kSigningPathSymbols[] = {ZUZUDID_LITEPDF_SIGNING_PATH(ZUZUDID_LITEPDF_SYMBOL)};
// Holds every row of the third table, including the rows whose types are declared at the top of
// this file. CreateBookmarkSibling keeps its own name even though it reuses CreateBookmarkChild_t,
// so its entry is "litePDF_CreateBookmarkSibling". "litePDF_SetSignatureOptions" and
// "litePDF_SaveToFileWithArchiveTimestamp" come last.
inline constexpr const char* kOtherSymbols[] = {ZUZUDID_LITEPDF_OTHER(ZUZUDID_LITEPDF_SYMBOL)};
#undef ZUZUDID_LITEPDF_SYMBOL

}  // namespace zuzudid::pdf::fn
