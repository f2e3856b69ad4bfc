// A tiny stand-in for the PDF library, built in several variants (version, with or without
// FreeContext, with or without a context), so that the binding's loading rules and argument
// passing can be observed where the real library cannot show them. fake_log() exposes what
// the binding passed.
#include <cstdint>
#include <cstring>

#include "litepdf/litepdf_api.h"

// Exported C symbols with default visibility, so the binding can look up each litePDF_* function
// by its plain name even when the rest of the build hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// Holds the last values each entry point received. The *WasNull fields start at -1 so a test can
// tell "never called" apart from 0 or 1, and unit starts at 1 so GetUnit answers 1 before any
// SetUnit.
struct FakeLog {
  int contextsAlive = 0;
  int loadCalls = 0;
  int passwordWasNull = -1;
  // At most 31 bytes of the password are copied, so the last byte always stays the zero
  // terminator.
  char password[32] = {};
  int loadCompletely = 0;
  int forUpdate = 0;
  int ownerWasNull = -1;
  int rect[4] = {};
  long long date = 0;
  int matrix[6] = {};
  // Two slots used in turn, so the sizing call and the filling call of one query each leave the
  // *length they were given.
  unsigned nameLengths[2] = {};
  unsigned infoLengths[2] = {};
  unsigned unit = 1;
};

namespace {
FakeLog logData;
// Per-context state: the error callback and user pointer from CreateContext, plus the font
// callback installed later.
struct Ctx {
  litePDFErrorCB onError;
  void* userData;
  litePDFEvalFontFlagCB font = nullptr;
  void* fontUserData = nullptr;
};
// Most recently created context; the fake_evalFont helpers act on it, and FreeContext clears it
// when that context is freed.
Ctx* lastContext = nullptr;
int nameCall = 0;
int infoCall = 0;
}  // namespace

FAKE_EXPORT FakeLog* fake_log() { return &logData; }

// Calls the installed font callback with its registered user data, the way the real library would;
// returns 0 when there is no context or no callback.
FAKE_EXPORT unsigned fake_evalFont(char* face, unsigned size) {
  return lastContext && lastContext->font ? lastContext->font(face, size, lastContext->fontUserData) : 0;
}

// Same as fake_evalFont, but with a null user pointer, to see how the binding copes without its
// own data.
FAKE_EXPORT unsigned fake_evalFontWithoutUserData(char* face, unsigned size) {
  return lastContext && lastContext->font ? lastContext->font(face, size, nullptr) : 0;
}

#if FAKE_WITH_VERSION
// major and minor are always written, while micro and build are written only when non-null.
FAKE_EXPORT void litePDF_GetVersion(unsigned* major, unsigned* minor, unsigned* micro, unsigned* build) {
  *major = FAKE_MAJOR;
  *minor = FAKE_MINOR;
  if (micro) *micro = 7;
  if (build) *build = 3;
}
#endif

// The null-context variant makes every context creation fail.
FAKE_EXPORT void* litePDF_CreateContext(litePDFErrorCB onError, void* userData) {
#if FAKE_NULL_CONTEXT
  (void)onError;
  (void)userData;
  return nullptr;
#else
  // Contexts come from a static pool, so a variant without FreeContext leaks nothing.
  static Ctx pool[64];
  // There are 64 slots, reused in turn, so the 65th context overwrites slot 0.
  static int next = 0;
  ++logData.contextsAlive;
  // Assigning Ctx{onError, userData} also resets the font callback fields to null, so no callback
  // carries over from an earlier context in the same slot.
  lastContext = &pool[next++ % 64];
  *lastContext = Ctx{onError, userData};
  return lastContext;
#endif
}

#if FAKE_WITH_FREE
FAKE_EXPORT void litePDF_FreeContext(void* ctx) {
  // Only the live count changes; the slot stays in the pool.
  --logData.contextsAlive;
  if (ctx == lastContext) lastContext = nullptr;
}
#endif

FAKE_EXPORT LPDF_BOOL litePDF_SetEvalFontFlagCallback(void* ctx, litePDFEvalFontFlagCB cb, void* userData) {
  static_cast<Ctx*>(ctx)->font = cb;
  static_cast<Ctx*>(ctx)->fontUserData = userData;
  return 1;
}

FAKE_EXPORT LPDF_BOOL litePDF_SetUnit(void*, unsigned unit) {
  logData.unit = unit;
  return 1;
}

FAKE_EXPORT unsigned litePDF_GetUnit(void*) { return logData.unit; }

FAKE_EXPORT LPDF_BOOL litePDF_LoadFromFile(void*, const char*, const char* password, LPDF_BOOL loadCompletely,
                                           LPDF_BOOL forUpdate) {
  ++logData.loadCalls;
  logData.passwordWasNull = password == nullptr;
  // When the password is null, the copy is skipped and the earlier text is kept; passwordWasNull
  // tells the two cases apart.
  if (password) std::strncpy(logData.password, password, sizeof logData.password - 1);
  logData.loadCompletely = loadCompletely;
  logData.forUpdate = forUpdate;
  return 1;
}

FAKE_EXPORT LPDF_BOOL litePDF_PrepareEncryption(void*, const char*, const char* owner, unsigned, unsigned) {
  logData.ownerWasNull = owner == nullptr;
  return 1;
}

// 5: fails with a reported message; 6: fails silently; 7: reports with a null user pointer.
FAKE_EXPORT LPDF_BOOL litePDF_SetSignatureSize(void* ctx, unsigned requestBytes) {
  Ctx* c = static_cast<Ctx*>(ctx);
  if (requestBytes == 5) {
    c->onError(5, "fake failure five", c->userData);
    return 0;
  }
  if (requestBytes == 6) return 0;
  if (requestBytes == 7) {
    c->onError(1, "lost", nullptr);
    return 0;
  }
  return 1;
}

FAKE_EXPORT LPDF_BOOL litePDF_CreateSignature(void*, const char*, unsigned, int x, int y, int w, int h, unsigned,
                                              unsigned* added) {
  logData.rect[0] = x;
  logData.rect[1] = y;
  logData.rect[2] = w;
  logData.rect[3] = h;
  *added = 3;
  return 1;
}

FAKE_EXPORT LPDF_BOOL litePDF_SetSignatureDate(void*, unsigned, int64_t date) {
  logData.date = date;
  return 1;
}

FAKE_EXPORT LPDF_BOOL litePDF_DrawResourceWithMatrix(void*, unsigned, unsigned, int a, int b, int c, int d, int e,
                                                     int f) {
  const int m[6] = {a, b, c, d, e, f};
  std::memcpy(logData.matrix, m, sizeof m);
  return 1;
}

// Follows the two-call size protocol: with a null buffer it only reports the length, 12 here, with
// no terminator counted or copied.
FAKE_EXPORT LPDF_BOOL litePDF_GetSignatureName(void*, unsigned, char* name, unsigned* length) {
  static const char value[] = "Contrato (1)";
  logData.nameLengths[nameCall++ % 2] = *length;
  if (name) std::memcpy(name, value, sizeof value - 1);
  *length = sizeof value - 1;
  return 1;
}

// The length counts UTF-16 units, not bytes: it is 6, while the copy is 12 bytes, and no
// terminator is written.
FAKE_EXPORT LPDF_BOOL litePDF_GetDocumentInfo(void*, const char*, lpdf_wchar* value, unsigned* length) {
  static const lpdf_wchar text[] = {u'T', u'\u00ED', u't', u'u', u'l', u'o'};
  logData.infoLengths[infoCall++ % 2] = *length;
  if (value) std::memcpy(value, text, sizeof text);
  *length = 6;
  return 1;
}
