// A PKCS#11 module for tests: it passes every call to a real module (SoftHSM2 by default) and
// can make a token look blocked or gone, which SoftHSM2 never does by itself.
//
//   ZUZUDID_TESTP11_TARGET   the real module (default /usr/lib/softhsm/libsofthsm2.so)
//   ZUZUDID_TESTP11_CONTROL  a file read at every call; each line "locked LABEL", "gone LABEL",
//                            "hashonly LABEL" or "initfail": locked: C_Login answers CKR_PIN_LOCKED
//                            and the token reports CKF_USER_PIN_LOCKED; gone: the token is absent
//                            from the slot list, its sessions answer CKR_DEVICE_REMOVED; hashonly:
//                            the token refuses CKM_RSA_PKCS and signs only with the hashing
//                            mechanisms; initfail: C_Initialize answers CKR_DEVICE_ERROR.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// The real module's table, set only at the end of load, so a non-null value means gWrapped is
// already complete.
CK_FUNCTION_LIST* gReal = nullptr;
// A copy of the real table with the intercepted entries replaced; every other entry still points
// into the real module.
CK_FUNCTION_LIST gWrapped;
void* gHandle = nullptr;
std::mutex gLoadMutex;

// Token labels named in the control file, one set per kind, compared with labels that have had
// their trailing padding removed.
struct Control {
  std::set<std::string> locked, gone, hashOnly;
  bool initFails = false;
};

// The control file is read again on every call, so a test can change a token's state between calls
// without reloading the module; an unset variable or an unreadable file gives an empty Control,
// which passes everything through. For example, the line "gone Token A" puts "Token A" in gone.
Control readControl() {
  Control c;
  const char* file = std::getenv("ZUZUDID_TESTP11_CONTROL");
  if (!file) return c;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("locked ", 0) == 0) c.locked.insert(line.substr(7));
    if (line.rfind("gone ", 0) == 0) c.gone.insert(line.substr(5));
    if (line.rfind("hashonly ", 0) == 0) c.hashOnly.insert(line.substr(9));
    if (line == "initfail") c.initFails = true;
  }
  return c;
}

// PKCS#11 labels are fixed-size fields padded with spaces, so a 32-byte label field holding "abc"
// and 29 spaces becomes "abc"; trailing NULs are removed too.
std::string trimmed(const CK_UTF8CHAR* text, std::size_t size) {
  std::string s(reinterpret_cast<const char*>(text), size);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Asks the real module directly, so a token marked gone still yields its label here; any failure
// gives an empty label.
std::string slotLabel(CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  if (gReal->C_GetTokenInfo(slot, &info) != CKR_OK) return {};
  return trimmed(info.label, sizeof info.label);
}

std::string sessionLabel(CK_SESSION_HANDLE session) {
  CK_SESSION_INFO info{};
  if (gReal->C_GetSessionInfo(session, &info) != CKR_OK) return {};
  return slotLabel(info.slotID);
}

// Checking for an empty gone set first avoids the two calls to the real module when no token is
// marked gone.
bool sessionGone(CK_SESSION_HANDLE session) {
  Control c = readControl();
  return !c.gone.empty() && c.gone.count(sessionLabel(session));
}

// Only the list of slots with a token present is filtered, because gone takes tokens out of slots,
// not the slots themselves. The answer follows the two-call convention: a null list gets only the
// count, and a count that is too small gets CKR_BUFFER_TOO_SMALL along with the needed size.
CK_RV wGetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (!present) return gReal->C_GetSlotList(present, list, count);
  CK_ULONG n = 0;
  CK_RV rv = gReal->C_GetSlotList(present, nullptr, &n);
  if (rv != CKR_OK) return rv;
  std::vector<CK_SLOT_ID> slots(n);
  // The second call can report fewer slots than the first, so slots is trimmed to the count it
  // returns.
  if (n && (rv = gReal->C_GetSlotList(present, slots.data(), &n)) != CKR_OK) return rv;
  slots.resize(n);
  Control c = readControl();
  std::vector<CK_SLOT_ID> kept;
  for (CK_SLOT_ID s : slots)
    if (!c.gone.count(slotLabel(s))) kept.push_back(s);
  if (!list) {
    *count = kept.size();
    return CKR_OK;
  }
  if (*count < kept.size()) {
    *count = kept.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(kept.begin(), kept.end(), list);
  *count = kept.size();
  return CKR_OK;
}

// The label is read from the real module, so a gone slot still exists but reports no token
// present.
CK_RV wGetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  std::string label = slotLabel(slot);
  CK_RV rv = gReal->C_GetSlotInfo(slot, info);
  if (rv == CKR_OK && readControl().gone.count(label)) info->flags &= ~CK_FLAGS(CKF_TOKEN_PRESENT);
  return rv;
}

CK_RV wGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  CK_RV rv = gReal->C_GetTokenInfo(slot, info);
  if (rv != CKR_OK) return rv;
  Control c = readControl();
  std::string label = trimmed(info->label, sizeof info->label);
  // A gone token answers as if its slot were empty.
  if (c.gone.count(label)) return CKR_TOKEN_NOT_PRESENT;
  // The lock is shown only in the flags; the real token stays unlocked, and wLogin enforces it.
  if (c.locked.count(label)) info->flags |= CKF_USER_PIN_LOCKED;
  return rv;
}

CK_RV wOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session) {
  if (readControl().gone.count(slotLabel(slot))) return CKR_TOKEN_NOT_PRESENT;
  return gReal->C_OpenSession(slot, flags, app, notify, session);
}

CK_RV wLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  Control c = readControl();
  std::string label = sessionLabel(session);
  if (c.gone.count(label)) return CKR_DEVICE_REMOVED;
  // On a locked token only logins other than the SO's are refused.
  if (c.locked.count(label) && user != CKU_SO) return CKR_PIN_LOCKED;
  return gReal->C_Login(session, user, pin, length);
}

CK_RV wGetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  if (sessionGone(session)) return CKR_DEVICE_REMOVED;
  return gReal->C_GetSessionInfo(session, info);
}

CK_RV wFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  if (sessionGone(session)) return CKR_DEVICE_REMOVED;
  return gReal->C_FindObjectsInit(session, t, n);
}

CK_RV wGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  if (sessionGone(session)) return CKR_DEVICE_REMOVED;
  return gReal->C_GetAttributeValue(session, o, t, n);
}

// For hashonly tokens only raw CKM_RSA_PKCS is refused; the hashing mechanisms pass through to the
// real module.
CK_RV wSignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  if (sessionGone(session)) return CKR_DEVICE_REMOVED;
  if (m && m->mechanism == CKM_RSA_PKCS && readControl().hashOnly.count(sessionLabel(session)))
    return CKR_MECHANISM_INVALID;
  return gReal->C_SignInit(session, m, k);
}

CK_RV wSign(CK_SESSION_HANDLE session, CK_BYTE_PTR d, CK_ULONG dl, CK_BYTE_PTR s, CK_ULONG_PTR sl) {
  if (sessionGone(session)) return CKR_DEVICE_REMOVED;
  return gReal->C_Sign(session, d, dl, s, sl);
}

// initfail is checked before the real C_Initialize, so the real module is not initialized when it
// is set.
CK_RV wInitialize(CK_VOID_PTR args) {
  if (readControl().initFails) return CKR_DEVICE_ERROR;
  return gReal->C_Initialize(args);
}

// Replaces the library description with a fixed text padded with spaces and no NUL, as the
// fixed-width PKCS#11 field requires.
CK_RV wGetInfo(CK_INFO_PTR info) {
  CK_RV rv = gReal->C_GetInfo(info);
  if (rv == CKR_OK) {
    const char description[] = "ZuzuDID test token module";
    std::memset(info->libraryDescription, ' ', sizeof info->libraryDescription);
    std::memcpy(info->libraryDescription, description, sizeof description - 1);
  }
  return rv;
}

}  // namespace
// Declared here so load can put the wrapper's own entry point into gWrapped, so that a caller
// asking the table for C_GetFunctionList comes back to the wrapper.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);
namespace {

// Loads the real module once under the mutex, from ZUZUDID_TESTP11_TARGET or from the SoftHSM2
// path when that variable is unset or empty. A failed load leaves gReal null, so the next call
// tries again.
CK_RV load() {
  std::lock_guard<std::mutex> lock(gLoadMutex);
  if (gReal) return CKR_OK;
  const char* target = std::getenv("ZUZUDID_TESTP11_TARGET");
  if (!target || !*target) target = "/usr/lib/softhsm/libsofthsm2.so";
  // RTLD_LOCAL keeps the real module's symbols out of the global scope, so its C_GetFunctionList
  // is reached only through dlsym on this handle.
  gHandle = dlopen(target, RTLD_NOW | RTLD_LOCAL);
  if (!gHandle) return CKR_GENERAL_ERROR;
  auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(gHandle, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR real = nullptr;
  if (!getList || getList(&real) != CKR_OK || !real) return CKR_GENERAL_ERROR;
  gWrapped = *real;
  gWrapped.C_GetFunctionList = C_GetFunctionList;
  gWrapped.C_Initialize = wInitialize;
  gWrapped.C_GetInfo = wGetInfo;
  gWrapped.C_GetSlotList = wGetSlotList;
  gWrapped.C_GetSlotInfo = wGetSlotInfo;
  gWrapped.C_GetTokenInfo = wGetTokenInfo;
  gWrapped.C_OpenSession = wOpenSession;
  gWrapped.C_Login = wLogin;
  gWrapped.C_GetSessionInfo = wGetSessionInfo;
  gWrapped.C_FindObjectsInit = wFindObjectsInit;
  gWrapped.C_GetAttributeValue = wGetAttributeValue;
  gWrapped.C_SignInit = wSignInit;
  gWrapped.C_Sign = wSign;
  gReal = real;
  return CKR_OK;
}

}  // namespace

// The exported entry point: on first use it loads the real module, then it hands out the wrapped
// table; a load failure is passed back as the return code.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  CK_RV rv = load();
  if (rv != CKR_OK) return rv;
  *list = &gWrapped;
  return CKR_OK;
}
