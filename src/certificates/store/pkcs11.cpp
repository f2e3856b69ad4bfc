// PKCS#11 tokens: modules, the certificates on present tokens, PIN login and signatures.
//
// Modules come from the settings; the p11-kit proxy stands for the modules p11-kit has
// registered, which are loaded one by one so that each reports its own description (trust-policy
// modules hold no keys and are left out). They are loaded on first need; one that does not load
// or initialise is reported once and left out. They are finalised only when a new configuration
// replaces theirs and nothing refers to them any more, never at process exit. Tokens are found by
// label, manufacturer, model and serial, never by slot number, which changes when a token is
// plugged in again. Token certificates seen once stay known after their token is removed.
//
// Per token the layer keeps one session that holds the user login and, in memory only, the PIN
// that the token last accepted, so that later signatures of the process need no new PIN (as a
// smart-card provider's PIN cache does) and keys marked CKA_ALWAYS_AUTHENTICATE get their
// context-specific login. Operations on one token are serialised.
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "certificates/store/internal.h"
#include "support/log.h"
#include "support/owned_ptr.h"
#include "text/hex.h"

namespace zuzudid::certstore::detail {

namespace {

std::string spaceTrimmed(const unsigned char* text, std::size_t size) {
  std::size_t n = p11_kit_space_strlen(text, size);
  return std::string(reinterpret_cast<const char*>(text), n);
}

std::string ckrName(CK_RV rv) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%lx", static_cast<unsigned long>(rv));
  const char* text = p11_kit_strerror(rv);
  return std::string(text ? text : "") + " (" + buffer + ")";
}

bool isTokenGone(CK_RV rv) {
  switch (rv) {
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SLOT_ID_INVALID:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_DEVICE_ERROR:
      return true;
    default:
      return false;
  }
}

// PKCS#11 result -> the Windows code a smart-card provider reports for it.
std::uint32_t windowsCode(CK_RV rv) {
  switch (rv) {
    case CKR_OK:
    case CKR_USER_ALREADY_LOGGED_IN:
      return winerr::kSuccess;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
      return winerr::kScardWrongChv;
    case CKR_PIN_LOCKED:
      return winerr::kScardChvBlocked;
    case CKR_ARGUMENTS_BAD:
      return winerr::kInvalidParameter;
    case CKR_USER_NOT_LOGGED_IN:
      return winerr::kScardCardNotAuthenticated;
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
    case CKR_KEY_HANDLE_INVALID:
      return winerr::kNteBadKey;
    case CKR_MECHANISM_INVALID:
      return winerr::kNteBadAlgId;
    case CKR_HOST_MEMORY:
    case CKR_DEVICE_MEMORY:
      return winerr::kNotEnoughMemory;
    default:
      return winerr::kNteFail;
  }
}

[[noreturn]] void failCk(const char* function, CK_RV rv) {
  fail(windowsCode(rv) == winerr::kSuccess ? winerr::kNteFail : windowsCode(rv),
       std::string("PKCS#11 ") + function + ": " + ckrName(rv));
}

void cleanseString(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// The modules loaded for one configuration. Nothing here finalises them: the registry does,
// explicitly, once nothing refers to them any more, and never while the process exits (modules'
// own static state may already be gone by then, so C_Finalize from an exit handler can crash).
struct ModuleLoad {
  CK_FUNCTION_LIST** registered = nullptr;     // p11-kit's registered modules (all of them)
  std::vector<CK_FUNCTION_LIST*> initialised;  // of those, the ones that initialised
  std::vector<CK_FUNCTION_LIST*> single;       // modules loaded by path (initialised)
  std::vector<std::string> failures;           // what did not load or initialise, as logged

  void finalize() {
    for (CK_FUNCTION_LIST* m : single) {
      p11_kit_module_finalize(m);
      p11_kit_module_release(m);
    }
    single.clear();
    for (CK_FUNCTION_LIST* m : initialised) p11_kit_module_finalize(m);
    initialised.clear();
    if (registered) p11_kit_modules_release(registered);
    registered = nullptr;
  }
};

struct TokenId {
  std::string label, manufacturer, model, serial;
  auto operator<=>(const TokenId&) const = default;  // NOLINT(modernize-use-nullptr): a clang-tidy 14 false report
};

TokenId tokenIdOf(const CK_TOKEN_INFO& info) {
  return {spaceTrimmed(info.label, sizeof info.label), spaceTrimmed(info.manufacturerID, sizeof info.manufacturerID),
          spaceTrimmed(info.model, sizeof info.model), spaceTrimmed(info.serialNumber, sizeof info.serialNumber)};
}

}  // namespace

// An open PKCS#11 session, closed when its owner goes or is reset.
class Pkcs11Session {
 public:
  Pkcs11Session() = default;
  Pkcs11Session(Pkcs11Session&& other) noexcept
      : functions_(std::exchange(other.functions_, nullptr)), handle_(other.handle_) {}
  Pkcs11Session& operator=(Pkcs11Session&& other) noexcept {
    if (this != &other) {
      reset();
      functions_ = std::exchange(other.functions_, nullptr);
      handle_ = other.handle_;
    }
    return *this;
  }
  Pkcs11Session(const Pkcs11Session&) = delete;
  Pkcs11Session& operator=(const Pkcs11Session&) = delete;
  ~Pkcs11Session() { reset(); }

  // Opens a serial session on slot; the module's code when that fails (this stays closed then).
  CK_RV open(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot) {
    reset();
    CK_SESSION_HANDLE handle = 0;
    const CK_RV rv = functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
    if (rv == CKR_OK) {
      functions_ = functions;
      handle_ = handle;
    }
    return rv;
  }
  explicit operator bool() const { return functions_ != nullptr; }
  CK_SESSION_HANDLE get() const { return handle_; }
  void reset() {
    if (functions_ != nullptr) functions_->C_CloseSession(handle_);
    functions_ = nullptr;
    handle_ = 0;
  }

 private:
  CK_FUNCTION_LIST* functions_ = nullptr;  // null: no session
  CK_SESSION_HANDLE handle_ = 0;
};

// What the layer keeps per token.
struct TokenState {
  std::mutex mutex;
  Pkcs11Session session;
  bool havePin = false;
  std::string pin;
  ~TokenState() { cleanseString(pin); }
};

struct Module {
  std::shared_ptr<ModuleLoad> load;
  CK_FUNCTION_LIST* functions = nullptr;
  std::string description;
  std::mutex statesMutex;
  std::map<TokenId, std::shared_ptr<TokenState>> states;

  std::shared_ptr<TokenState> state(const TokenId& id) {
    std::lock_guard<std::mutex> lock(statesMutex);
    auto& s = states[id];
    if (!s) s = std::make_shared<TokenState>();
    return s;
  }
};

class TokenKey {
 public:
  std::shared_ptr<Module> module;
  TokenId token;
  Bytes keyId;
  std::shared_ptr<TokenState> state;
};

namespace {

// Token certificates and the modules behind them, for the configuration in use. Never destroyed:
// the modules it holds are left to the process's end (see ModuleLoad).
struct ModuleRegistry {
  std::mutex mutex;
  bool loaded = false;
  std::uint64_t generation = 0;  // counts configuration changes
  std::vector<std::string> paths;
  std::shared_ptr<ModuleLoad> load;
  std::vector<std::shared_ptr<Module>> modules;
  // Every token certificate seen under this configuration, in the order first seen. A removed
  // token's certificates stay in the current user's store, as card certificates do on Windows.
  std::vector<CertificatePtr> known;
  // Modules of earlier configurations, finalised once nothing refers to them.
  struct Retired {
    std::shared_ptr<ModuleLoad> load;
    std::vector<std::shared_ptr<Module>> modules;
  };
  std::vector<Retired> retired;
};

ModuleRegistry& registry() {
  static ModuleRegistry* r = new ModuleRegistry;
  return *r;
}

bool isProxyPath(const std::string& path) { return std::filesystem::path(path).filename() == "p11-kit-proxy.so"; }

std::string describe(CK_FUNCTION_LIST* functions) {
  CK_INFO info{};
  if (functions->C_GetInfo(&info) != CKR_OK) return {};
  return spaceTrimmed(info.libraryDescription, sizeof info.libraryDescription);
}

std::string p11KitMessage() {
  const char* why = p11_kit_message();
  return why && *why ? why : "p11-kit não deu o motivo";
}

// A module that does not load or initialise takes only its own tokens away: it is reported
// once, in the process log, and the stores go on without it.
void reportModuleFailure(ModuleLoad& load, const std::string& what) {
  load.failures.push_back(what);
  support::logMessage(support::LogPriority::Warning, what);
}

std::vector<std::shared_ptr<Module>> loadModules(const std::vector<std::string>& paths,
                                                 const std::shared_ptr<ModuleLoad>& load) {
  std::vector<std::shared_ptr<Module>> modules;
  auto add = [&](CK_FUNCTION_LIST* functions) {
    auto m = std::make_shared<Module>();
    m->load = load;
    m->functions = functions;
    m->description = describe(functions);
    modules.push_back(std::move(m));
  };
  bool registeredDone = false;
  for (const std::string& path : paths) {
    if (isProxyPath(path)) {
      if (registeredDone) continue;
      registeredDone = true;
      load->registered = p11_kit_modules_load(nullptr, 0);
      if (!load->registered) {
        reportModuleFailure(*load,
                            "Módulos PKCS#11 registrados no p11-kit (" + path + ") não carregaram: " + p11KitMessage());
        continue;
      }
      // Each registered module on its own, so that one that fails takes only itself away.
      // Trust-policy modules hold no keys.
      for (CK_FUNCTION_LIST** m = load->registered; *m; ++m) {
        if (p11_kit_module_get_flags(*m) & P11_KIT_MODULE_TRUSTED) continue;
        CK_RV rv = p11_kit_module_initialize(*m);
        if (rv != CKR_OK) {
          const support::OwnedPtr<char, std::free> file(p11_kit_module_get_filename(*m));
          const support::OwnedPtr<char, std::free> name(p11_kit_module_get_name(*m));
          reportModuleFailure(*load, "Módulo PKCS#11 " +
                                         std::string(file   ? file.get()
                                                     : name ? name.get()
                                                            : "?") +
                                         " (registrado no p11-kit) não iniciou: " + ckrName(rv));
          continue;
        }
        load->initialised.push_back(*m);
        add(*m);
      }
      continue;
    }
    CK_FUNCTION_LIST* functions = p11_kit_module_load(path.c_str(), 0);
    if (!functions) {
      reportModuleFailure(*load, "Módulo PKCS#11 " + path + " não carregou: " + p11KitMessage());
      continue;
    }
    CK_RV rv = p11_kit_module_initialize(functions);
    if (rv != CKR_OK) {
      p11_kit_module_release(functions);
      reportModuleFailure(*load, "Módulo PKCS#11 " + path + " não iniciou: " + ckrName(rv));
      continue;
    }
    load->single.push_back(functions);
    add(functions);
  }
  return modules;
}

// Finalises the retired modules that nothing refers to any more: the layer's own sessions are
// closed first, then each module is finalised and released. Called with r.mutex held.
void sweepRetired(ModuleRegistry& r) {
  for (auto it = r.retired.begin(); it != r.retired.end();) {
    bool unused = it->load.use_count() == 1 + static_cast<long>(it->modules.size());
    for (const std::shared_ptr<Module>& m : it->modules) unused = unused && m.use_count() == 1;
    if (!unused) {
      ++it;
      continue;
    }
    for (const std::shared_ptr<Module>& m : it->modules) {
      std::lock_guard<std::mutex> statesLock(m->statesMutex);
      for (auto& [id, state] : m->states) {
        std::lock_guard<std::mutex> stateLock(state->mutex);
        state->session.reset();
      }
    }
    it->modules.clear();
    it->load->finalize();
    it = r.retired.erase(it);
  }
}

// Ends the configuration in use: its token certificates are forgotten (before the sweep, as
// they hold their modules) and its modules retire. Called with r.mutex held.
void retireCurrent(ModuleRegistry& r) {
  if (r.loaded) r.retired.push_back({std::move(r.load), std::move(r.modules)});
  r.load.reset();
  r.modules.clear();
  r.paths.clear();
  r.known.clear();
  r.loaded = false;
  ++r.generation;
}

struct ModuleSnapshot {
  std::uint64_t generation = 0;
  std::vector<std::shared_ptr<Module>> modules;
};

// The modules of the configuration in use, loaded on first need.
ModuleSnapshot currentModules() {
  StoreConfig config = storeConfig();
  ModuleRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.loaded && r.paths != config.pkcs11Modules) retireCurrent(r);
  sweepRetired(r);
  if (!r.loaded) {
    r.load = std::make_shared<ModuleLoad>();
    r.modules = loadModules(config.pkcs11Modules, r.load);
    r.paths = config.pkcs11Modules;
    r.loaded = true;
  }
  return {r.generation, r.modules};
}

std::optional<Bytes> attribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                               CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (f->C_GetAttributeValue(session, object, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return std::nullopt;
  Bytes value(a.ulValueLen);
  a.pValue = value.data();
  if (f->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return std::nullopt;
  value.resize(a.ulValueLen);
  return value;
}

std::vector<CK_OBJECT_HANDLE> findObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                          std::vector<CK_ATTRIBUTE> filter, CK_RV* error = nullptr) {
  std::vector<CK_OBJECT_HANDLE> found;
  CK_RV rv = f->C_FindObjectsInit(session, filter.data(), filter.size());
  if (rv == CKR_OK) {
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG count = 0;
    while ((rv = f->C_FindObjects(session, batch, 64, &count)) == CKR_OK && count > 0)
      found.insert(found.end(), batch, batch + count);
    f->C_FindObjectsFinal(session);
  }
  if (error) *error = rv;
  return found;
}

std::optional<CK_SLOT_ID> findSlot(const Module& module, const TokenId& id) {
  CK_FUNCTION_LIST* f = module.functions;
  CK_ULONG count = 0;
  if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) return std::nullopt;
  std::vector<CK_SLOT_ID> slots(count);
  if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return std::nullopt;
  slots.resize(count);
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slot, &info) == CKR_OK && tokenIdOf(info) == id) return slot;
  }
  return std::nullopt;
}

// The certificates of one token that have a key: a private or public key object with the same
// CKA_ID, or (when the keys stay hidden until login) a non-empty CKA_ID on a certificate that
// is not an authority's.
void tokenCertificatesOf(const std::shared_ptr<Module>& module, CK_SLOT_ID slot, std::vector<CertificatePtr>& out) {
  CK_FUNCTION_LIST* f = module->functions;
  CK_TOKEN_INFO info{};
  if (f->C_GetTokenInfo(slot, &info) != CKR_OK || !(info.flags & CKF_TOKEN_INITIALIZED)) return;
  TokenId id = tokenIdOf(info);
  Pkcs11Session owner;
  if (owner.open(f, slot) != CKR_OK) return;
  const CK_SESSION_HANDLE session = owner.get();

  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509Type = CKC_X_509;
  std::vector<CK_OBJECT_HANDLE> certs = findObjects(
      f, session, {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_CERTIFICATE_TYPE, &x509Type, sizeof x509Type}});
  std::vector<Bytes> keyIds;
  for (CK_OBJECT_CLASS keyClass : {CK_OBJECT_CLASS(CKO_PRIVATE_KEY), CK_OBJECT_CLASS(CKO_PUBLIC_KEY)}) {
    for (CK_OBJECT_HANDLE key : findObjects(f, session, {{CKA_CLASS, &keyClass, sizeof keyClass}}))
      if (auto keyId = attribute(f, session, key, CKA_ID); keyId && !keyId->empty()) keyIds.push_back(*keyId);
  }
  std::shared_ptr<TokenState> state = module->state(id);
  for (CK_OBJECT_HANDLE object : certs) {
    std::optional<Bytes> value = attribute(f, session, object, CKA_VALUE);
    std::optional<Bytes> certId = attribute(f, session, object, CKA_ID);
    if (!value || !certId || certId->empty()) continue;
    X509Ptr x509 = parseCertificate(*value);
    if (!x509) continue;
    bool hasKey = false;
    for (const Bytes& k : keyIds) hasKey = hasKey || k == *certId;
    if (!hasKey && keyIds.empty()) {
      std::optional<Bytes> category = attribute(f, session, object, CKA_CERTIFICATE_CATEGORY);
      bool authority = X509_check_ca(x509.get()) != 0;
      if (category && category->size() == sizeof(CK_ULONG)) {
        CK_ULONG c = 0;
        std::memcpy(&c, category->data(), sizeof c);
        authority = authority || c == 2;
      }
      hasKey = !authority;
    }
    if (!hasKey) continue;
    auto key = std::make_shared<TokenKey>();
    key->module = module;
    key->token = id;
    key->keyId = *certId;
    key->state = state;
    auto impl = std::make_unique<Certificate::Impl>();
    impl->x509 = std::move(x509);
    impl->der = std::move(*value);
    impl->location = StoreLocation::CurrentUser;
    impl->keyKind = KeyKind::Token;
    impl->tokenKey = std::move(key);
    out.push_back(makeCertificate(std::move(impl)));
  }
}

// Opens the token's session if needed and logs the user in with the remembered PIN when the
// token asks for a login. Called with state.mutex held.
void ensureLoggedIn(const TokenKey& key) {
  TokenState& state = *key.state;
  CK_FUNCTION_LIST* f = key.module->functions;
  if (state.session) {
    CK_SESSION_INFO info{};
    if (f->C_GetSessionInfo(state.session.get(), &info) != CKR_OK) state.session.reset();
  }
  if (!state.session) {
    const std::optional<CK_SLOT_ID> slot = findSlot(*key.module, key.token);
    if (!slot) fail(winerr::kNteFail, "token \"" + key.token.label + "\" is not present");
    if (const CK_RV rv = state.session.open(f, *slot); rv != CKR_OK) failCk("C_OpenSession", rv);
  }
  CK_SESSION_INFO session{};
  CK_RV rv = f->C_GetSessionInfo(state.session.get(), &session);
  if (rv != CKR_OK) failCk("C_GetSessionInfo", rv);
  if (session.state == CKS_RO_USER_FUNCTIONS || session.state == CKS_RW_USER_FUNCTIONS) return;
  CK_TOKEN_INFO token{};
  rv = f->C_GetTokenInfo(session.slotID, &token);
  if (rv != CKR_OK) failCk("C_GetTokenInfo", rv);
  if (!(token.flags & CKF_LOGIN_REQUIRED)) return;
  bool pinPad = token.flags & CKF_PROTECTED_AUTHENTICATION_PATH;
  if (!state.havePin && !pinPad)
    fail(winerr::kScardCardNotAuthenticated, "no PIN has been given to token \"" + key.token.label + "\"");
  rv = f->C_Login(state.session.get(), CKU_USER,
                  state.havePin && !state.pin.empty() ? reinterpret_cast<CK_UTF8CHAR_PTR>(state.pin.data()) : nullptr,
                  state.havePin ? state.pin.size() : 0);
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return;
  if (windowsCode(rv) == winerr::kScardWrongChv || windowsCode(rv) == winerr::kScardChvBlocked) {
    // The remembered PIN is no longer right (changed elsewhere): one refused try, not more.
    cleanseString(state.pin);
    state.havePin = false;
  }
  failCk("C_Login", rv);
}

Bytes signOnce(const TokenKey& key, ByteView digestInfo, const std::span<const ByteView>* content) {
  TokenState& state = *key.state;
  CK_FUNCTION_LIST* f = key.module->functions;
  ensureLoggedIn(key);

  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  Bytes id = key.keyId;
  CK_RV rv = CKR_OK;
  std::vector<CK_OBJECT_HANDLE> keys = findObjects(
      f, state.session.get(), {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, id.data(), id.size()}}, &rv);
  if (rv != CKR_OK && isTokenGone(rv)) failCk("C_FindObjects", rv);
  if (keys.empty()) fail(winerr::kNteBadKeyset, "the private key is not on token \"" + key.token.label + "\"");
  CK_OBJECT_HANDLE handle = keys.front();

  std::optional<Bytes> type = attribute(f, state.session.get(), handle, CKA_KEY_TYPE);
  if (type && type->size() == sizeof(CK_KEY_TYPE)) {
    CK_KEY_TYPE t = 0;
    std::memcpy(&t, type->data(), sizeof t);
    if (t != CKK_RSA) fail(winerr::kNteBadKey, "the token key is not an RSA key");
  }
  std::optional<Bytes> always = attribute(f, state.session.get(), handle, CKA_ALWAYS_AUTHENTICATE);
  bool alwaysAuthenticate = always && always->size() == sizeof(CK_BBOOL) && (*always)[0] == CK_TRUE;
  if (alwaysAuthenticate && !state.havePin)
    fail(winerr::kScardCardNotAuthenticated, "the token key needs its PIN for every signature");

  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  rv = f->C_SignInit(state.session.get(), &mechanism, handle);
  bool hashing = false;
  if (rv == CKR_MECHANISM_INVALID && content) {
    mechanism.mechanism = CKM_SHA256_RSA_PKCS;
    hashing = true;
    rv = f->C_SignInit(state.session.get(), &mechanism, handle);
  }
  if (rv != CKR_OK) failCk("C_SignInit", rv);

  // From here a failure may leave the operation active: the session is closed on the way out.
  struct CloseOnFailure {
    TokenState& state;
    bool armed = true;
    ~CloseOnFailure() {
      if (armed) state.session.reset();
    }
  } guard{state};

  if (alwaysAuthenticate) {
    rv =
        f->C_Login(state.session.get(), CKU_CONTEXT_SPECIFIC,
                   state.pin.empty() ? nullptr : reinterpret_cast<CK_UTF8CHAR_PTR>(state.pin.data()), state.pin.size());
    if (rv != CKR_OK) failCk("C_Login (context specific)", rv);
  }
  Bytes signature(1024);
  CK_ULONG length = signature.size();
  if (!hashing) {
    Bytes input(digestInfo.begin(), digestInfo.end());
    rv = f->C_Sign(state.session.get(), input.data(), input.size(), signature.data(), &length);
    if (rv == CKR_BUFFER_TOO_SMALL) {
      signature.resize(length);
      rv = f->C_Sign(state.session.get(), input.data(), input.size(), signature.data(), &length);
    }
    if (rv != CKR_OK) failCk("C_Sign", rv);
  } else {
    for (ByteView piece : *content) {
      if (piece.empty()) continue;
      Bytes chunk(piece.begin(), piece.end());
      rv = f->C_SignUpdate(state.session.get(), chunk.data(), chunk.size());
      if (rv != CKR_OK) failCk("C_SignUpdate", rv);
    }
    rv = f->C_SignFinal(state.session.get(), signature.data(), &length);
    if (rv == CKR_BUFFER_TOO_SMALL) {
      signature.resize(length);
      rv = f->C_SignFinal(state.session.get(), signature.data(), &length);
    }
    if (rv != CKR_OK) failCk("C_SignFinal", rv);
  }
  guard.armed = false;
  signature.resize(length);
  return signature;
}

}  // namespace

void resetModules() {
  ModuleRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  retireCurrent(r);
  sweepRetired(r);
}

std::vector<CertificatePtr> tokenCertificates() {
  ModuleSnapshot snapshot = currentModules();
  std::vector<CertificatePtr> present;
  for (const std::shared_ptr<Module>& module : snapshot.modules) {
    CK_FUNCTION_LIST* f = module->functions;
    CK_ULONG count = 0;
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) continue;
    std::vector<CK_SLOT_ID> slots(count);
    if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) continue;
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) tokenCertificatesOf(module, slot, present);
  }

  // What is present now joins what was seen before; the order is that of first sight.
  ModuleRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.generation != snapshot.generation) return present;  // the configuration changed meanwhile
  for (CertificatePtr& cert : present) {
    const TokenKey& key = *cert->impl().tokenKey;
    bool seen = false;
    for (const CertificatePtr& old : r.known) {
      const TokenKey& oldKey = *old->impl().tokenKey;
      if (oldKey.module == key.module && oldKey.token == key.token && oldKey.keyId == key.keyId &&
          old->der() == cert->der()) {
        seen = true;
        break;
      }
    }
    if (!seen) r.known.push_back(std::move(cert));
  }
  return r.known;
}

KeyInfo tokenKeyInfo(const TokenKey& key) {
  if (!findSlot(*key.module, key.token)) fail(winerr::kNteFail, "token \"" + key.token.label + "\" is not present");
  return recordedTokenKeyInfo(key);
}

KeyInfo recordedTokenKeyInfo(const TokenKey& key) {
  KeyInfo info;
  info.hardware = true;
  info.containerName = key.token.label + ":" + text::hexEncode(key.keyId);
  info.providerName = key.module->description;
  info.providerType = 1;
  return info;
}

std::uint32_t tokenLogin(const TokenKey& key, std::string_view pin) {
  TokenState& state = *key.state;
  CK_FUNCTION_LIST* f = key.module->functions;
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.session) {
    // A PIN check is a real login: whatever login the token holds is given up first.
    f->C_Logout(state.session.get());
    state.session.reset();
  }
  std::optional<CK_SLOT_ID> slot = findSlot(*key.module, key.token);
  if (!slot) return winerr::kNteFail;
  CK_RV rv = state.session.open(f, *slot);
  if (rv != CKR_OK) return windowsCode(rv) == winerr::kSuccess ? winerr::kNteFail : windowsCode(rv);
  std::string copy(pin);
  rv = f->C_Login(state.session.get(), CKU_USER,
                  copy.empty() ? nullptr : reinterpret_cast<CK_UTF8CHAR_PTR>(copy.data()), copy.size());
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
    cleanseString(state.pin);
    state.pin.assign(copy);
    cleanseString(copy);
    state.havePin = true;
    return winerr::kSuccess;
  }
  cleanseString(copy);
  state.session.reset();
  std::uint32_t code = windowsCode(rv);
  return code == winerr::kSuccess ? winerr::kNteFail : code;
}

Bytes tokenSign(const TokenKey& key, ByteView digestInfo, const std::span<const ByteView>* content) {
  std::lock_guard<std::mutex> lock(key.state->mutex);
  try {
    return signOnce(key, digestInfo, content);
  } catch (const StoreError& e) {
    // A session that went away (token pulled and plugged in again) gets one new try.
    if (e.code() != winerr::kNteFail || !findSlot(*key.module, key.token)) throw;
    key.state->session.reset();
    return signOnce(key, digestInfo, content);
  }
}

}  // namespace zuzudid::certstore::detail

namespace zuzudid::certstore {

std::vector<std::string> tokenModuleFailures() {
  detail::currentModules();
  detail::ModuleRegistry& r = detail::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.load ? r.load->failures : std::vector<std::string>{};
}

}  // namespace zuzudid::certstore
