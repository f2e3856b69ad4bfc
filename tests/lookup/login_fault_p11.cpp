// A PKCS#11 module for the PIN-check tests: it passes every call to another module and, for
// C_Login, first notes what reached it and may answer a chosen error instead of the token.
//
//   ZUZUDID_LOOKUP_P11_TARGET   the module to pass calls to
//   ZUZUDID_LOOKUP_P11_CONTROL  file read at every C_Login; a line "login-rv 0x30" makes
//                               C_Login answer that CK_RV (here CKR_DEVICE_ERROR)
//   ZUZUDID_LOOKUP_P11_RECORD   file to which every C_Login appends "pin=null" when the PIN
//                               pointer is null, else "pin=<length>" (never the PIN itself)
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

namespace {

CK_FUNCTION_LIST* gTarget = nullptr;
CK_FUNCTION_LIST gWrapped;
std::mutex gMutex;

CK_RV chosenLoginResult() {
  const char* file = std::getenv("ZUZUDID_LOOKUP_P11_CONTROL");
  if (!file) return CKR_OK;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("login-rv ", 0) == 0) return static_cast<CK_RV>(std::stoul(line.substr(9), nullptr, 0));
  return CKR_OK;
}

void recordLogin(CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  const char* file = std::getenv("ZUZUDID_LOOKUP_P11_RECORD");
  if (!file) return;
  std::ofstream out(file, std::ios::app);
  out << (pin ? "pin=" + std::to_string(length) : std::string("pin=null")) << "\n";
}

CK_RV wLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  recordLogin(pin, length);
  CK_RV chosen = chosenLoginResult();
  if (chosen != CKR_OK) return chosen;
  return gTarget->C_Login(session, user, pin, length);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gTarget) {
    const char* target = std::getenv("ZUZUDID_LOOKUP_P11_TARGET");
    void* handle = target ? ::dlopen(target, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!handle) return CKR_GENERAL_ERROR;
    auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(::dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* real = nullptr;
    if (!getList || getList(&real) != CKR_OK || !real) return CKR_GENERAL_ERROR;
    gTarget = real;
    gWrapped = *real;
    gWrapped.C_GetFunctionList = C_GetFunctionList;
    gWrapped.C_Login = wLogin;
  }
  *list = &gWrapped;
  return CKR_OK;
}
