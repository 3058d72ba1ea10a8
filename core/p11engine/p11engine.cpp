// OpenSSL dynamic engine "kmtvxe_p11engine": loads RSA private keys from a PKCS#11 token by CKA_ID and
// performs their private operations (signing, decryption) on the token. It offers an RSA method and
// nothing else, so that making it the default engine changes no digest, cipher or random source, and
// RSA keys that are not ours keep OpenSSL's own private operations.
//
// Control commands: MODULE_PATH (the PKCS#11 module), SLOT_ID (the slot ID, numeric) and PIN (the user
// PIN). The module is loaded when it is first needed, not in ENGINE_init, because ENGINE_init runs under
// OpenSSL's engine lock and a module's C_Initialize may itself use OpenSSL's engine functions.
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <plat/dynload.h>

namespace {

const char kEngineId[] = "kmtvxe_p11engine";
const char kEngineName[] = "PKCS#11 token RSA engine";

// Reason codes of our error library. The first ones line up with OpenSSL's DSO reasons, which callers
// translate into their own status codes.
enum Reason {
  kReasonCtrlFailed = 100,
  kReasonModuleLoad = 103,
  kReasonModuleSymbol = 106,
  kReasonUnsupported = 108,
  kReasonNoModulePath = 111,
  kReasonPkcs11 = 117,
  kReasonBadKeyId = 118,
  kReasonKeyNotFound = 119,
  kReasonNoSlot = 120,
  kReasonInternal = 121,
};

enum Command {
  kCmdModulePath = ENGINE_CMD_BASE,
  kCmdSlotId,
  kCmdPin,
};

const ENGINE_CMD_DEFN kCommands[] = {
    {kCmdModulePath, "MODULE_PATH", "Path of the PKCS#11 module", ENGINE_CMD_FLAG_STRING},
    {kCmdSlotId, "SLOT_ID", "PKCS#11 slot ID of the token", ENGINE_CMD_FLAG_NUMERIC},
    {kCmdPin, "PIN", "User PIN of the token", ENGINE_CMD_FLAG_STRING},
    {0, nullptr, nullptr, 0},
};

// Process-wide registrations, shared by every ENGINE bound from this file and undone by the last one,
// since nothing registered from this file may outlive it once OpenSSL unloads it. Trivially destructible
// on purpose: OpenSSL's exit-time cleanup destroys the engine after static destructors have run.
constexpr size_t kMaxStrings = 16;
struct Registrations {
  std::mutex mu;
  int engines;
  int errorLib;
  int rsaIndex;
  int engineIndex;
  size_t stringCount;
  ERR_STRING_DATA strings[kMaxStrings];
};
Registrations registrationsData{};
Registrations& registrations() { return registrationsData; }
int errorLib() { return registrations().errorLib; }
int rsaIndex() { return registrations().rsaIndex; }
int engineIndex() { return registrations().engineIndex; }

void raise(int reason, const std::string& detail = std::string()) {
  ERR_new();
  ERR_set_debug(OPENSSL_FILE, OPENSSL_LINE, kEngineId);
  if (detail.empty())
    ERR_set_error(errorLib(), reason, nullptr);
  else
    ERR_set_error(errorLib(), reason, "%s", detail.c_str());
}

// Set when the process exits (static destructors of this file run before OpenSSL's exit-time cleanup,
// which finishes engines). By then a module may already have torn itself down, so we must not call it.
bool processExiting = false;
struct ExitWatch {
  ~ExitWatch() { processExiting = true; }
} exitWatch;

std::string rvText(const char* call, CK_RV rv) {
  char buf[64];
  snprintf(buf, sizeof buf, "%s: 0x%08lx", call, static_cast<unsigned long>(rv));
  return buf;
}

// A copy of a secret that is wiped when it goes. Its bytes never move once stored.
class Secret {
 public:
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { clear(); }
  void set(const char* text) {
    clear();
    size_t n = strlen(text);
    data_.reset(new char[n + 1]);
    memcpy(data_.get(), text, n + 1);
    size_ = n;
    set_ = true;
  }
  void copyFrom(const Secret& other) {
    if (other.set_)
      set(other.data_.get());
    else
      clear();
  }
  void clear() {
    if (data_) OPENSSL_cleanse(data_.get(), size_ + 1);
    data_.reset();
    size_ = 0;
    set_ = false;
  }
  bool isSet() const { return set_; }
  CK_UTF8CHAR_PTR bytes() const { return reinterpret_cast<CK_UTF8CHAR_PTR>(data_.get()); }
  CK_ULONG size() const { return size_; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  bool set_ = false;
};

// A loaded and initialised PKCS#11 module.
class Module {
 public:
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module() {
    if (processExiting) {
      library_.release();
      return;
    }
    // Only finalise what we initialised: another user in the process (the core library) may share it.
    if (ownsInitialize_) functions_->C_Finalize(nullptr);
  }

  // Null (with the reason raised) when the module cannot be used.
  static std::shared_ptr<Module> load(const std::string& path) {
    std::shared_ptr<Module> m(new Module);
    m->path_ = path;
    if (!m->library_.open(path)) {
      raise(kReasonModuleLoad, m->library_.error());
      return nullptr;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(m->library_.symbol("C_GetFunctionList"));
    if (!getList) {
      raise(kReasonModuleSymbol, "C_GetFunctionList");
      return nullptr;
    }
    CK_RV rv = getList(&m->functions_);
    if (rv != CKR_OK || !m->functions_) {
      raise(kReasonModuleSymbol, rvText("C_GetFunctionList", rv));
      return nullptr;
    }
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;  // OpenSSL may call us from several threads
    rv = m->functions_->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      raise(kReasonPkcs11, rvText("C_Initialize", rv));
      return nullptr;
    }
    m->ownsInitialize_ = rv == CKR_OK;
    return m;
  }

  CK_FUNCTION_LIST_PTR f() const { return functions_; }
  const std::string& path() const { return path_; }

 private:
  Module() = default;
  // Declared first so it is closed last, after the function list is no longer used.
  plat::Library library_;
  std::string path_;
  CK_FUNCTION_LIST_PTR functions_ = nullptr;
  bool ownsInitialize_ = false;
};

// A session on one slot. Keys loaded through it keep it alive; its mutex serialises operations on it,
// since a PKCS#11 session runs one operation at a time.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (!processExiting) module_->f()->C_CloseSession(handle_);
  }

  static std::shared_ptr<Session> open(std::shared_ptr<Module> module, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    CK_RV rv = module->f()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    if (rv != CKR_OK) {
      raise(kReasonPkcs11, rvText("C_OpenSession", rv));
      return nullptr;
    }
    return std::shared_ptr<Session>(new Session(std::move(module), slot, h));
  }

  // Logs the user in with the PIN (kept for logging in again later). Caller holds mu.
  bool login(const Secret& pin) {
    pin_.copyFrom(pin);
    return loginLocked();
  }

  // Logs in again with the kept PIN, leaving no error behind. Caller holds mu.
  bool relogin() {
    if (!pin_.isSet()) return false;
    ERR_set_mark();
    bool ok = loginLocked();
    ERR_pop_to_mark();
    return ok;
  }

  CK_FUNCTION_LIST_PTR f() const { return module_->f(); }
  CK_SESSION_HANDLE handle() const { return handle_; }
  CK_SLOT_ID slot() const { return slot_; }
  const std::shared_ptr<Module>& module() const { return module_; }
  std::mutex mu;

 private:
  Session(std::shared_ptr<Module> module, CK_SLOT_ID slot, CK_SESSION_HANDLE h)
      : module_(std::move(module)), slot_(slot), handle_(h) {}

  bool loginLocked() {
    if (!pin_.isSet()) return true;
    CK_RV rv = f()->C_Login(handle_, CKU_USER, pin_.bytes(), pin_.size());
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return true;
    raise(kReasonPkcs11, rvText("C_Login", rv));
    return false;
  }

  std::shared_ptr<Module> module_;
  CK_SLOT_ID slot_;
  CK_SESSION_HANDLE handle_;
  Secret pin_;
};

// What an RSA object of ours carries: the token object behind it, and its CKA_ID to find it again.
struct TokenKey {
  std::shared_ptr<Session> session;
  CK_OBJECT_HANDLE object;
  std::vector<unsigned char> id;
};

CK_OBJECT_HANDLE findById(Session& s, CK_OBJECT_CLASS cls, std::vector<unsigned char>& id);

// Per-ENGINE state, kept in the ENGINE's ex_data.
struct EngineState {
  std::mutex mu;
  std::string modulePath;
  bool slotSet = false;
  CK_SLOT_ID slot = 0;
  Secret pin;
  std::shared_ptr<Module> module;
  RSA_METHOD* method = nullptr;

  ~EngineState() {
    if (method) RSA_meth_free(method);
  }

  // Forgets the module; keys already loaded keep it and their sessions alive.
  void release() { module.reset(); }

  // Caller holds mu.
  bool ensureModule() {
    if (module && module->path() == modulePath) return true;
    release();
    if (modulePath.empty()) {
      raise(kReasonNoModulePath);
      return false;
    }
    module = Module::load(modulePath);
    return module != nullptr;
  }

  // The slot must exist and hold a token. Caller holds mu.
  bool checkSlot(CK_SLOT_ID id) {
    if (!ensureModule()) return false;
    CK_TOKEN_INFO info;
    CK_RV rv = module->f()->C_GetTokenInfo(id, &info);
    if (rv != CKR_OK) {
      raise(kReasonNoSlot, rvText("C_GetTokenInfo", rv));
      return false;
    }
    return true;
  }

  // A logged-in session on the chosen slot. Caller holds mu.
  std::shared_ptr<Session> loggedInSession() {
    if (!slotSet) {
      raise(kReasonNoSlot, "SLOT_ID not set");
      return nullptr;
    }
    if (!ensureModule()) return nullptr;
    // A session of its own for every key: a host that closes all the slot's sessions (a logout) would
    // leave a kept session's handle dead, or worse, handed out again to the host's next session.
    auto session = Session::open(module, slot);
    if (!session) return nullptr;
    std::lock_guard<std::mutex> lock(session->mu);
    if (!session->login(pin)) return nullptr;
    return session;
  }
};

EngineState* stateOf(ENGINE* e) { return static_cast<EngineState*>(ENGINE_get_ex_data(e, engineIndex())); }

// ---- RSA method: private operations of our keys go to the token, all others to OpenSSL.

struct DefaultRsa {
  int (*privEnc)(int, const unsigned char*, unsigned char*, RSA*, int);
  int (*privDec)(int, const unsigned char*, unsigned char*, RSA*, int);
  int (*finish)(RSA*);
};
DefaultRsa defaultRsa() {
  const RSA_METHOD* m = RSA_PKCS1_OpenSSL();
  return {RSA_meth_get_priv_enc(m), RSA_meth_get_priv_dec(m), RSA_meth_get_finish(m)};
}

TokenKey* tokenKeyOf(const RSA* rsa) { return static_cast<TokenKey*>(RSA_get_ex_data(rsa, rsaIndex())); }

bool mechanismFor(int padding, CK_MECHANISM_TYPE& type) {
  switch (padding) {
    case RSA_PKCS1_PADDING:
      type = CKM_RSA_PKCS;
      return true;
    case RSA_NO_PADDING:
      type = CKM_RSA_X_509;
      return true;
    default:
      return false;
  }
}

// Signing (private encryption) or decryption on the token; the result length, or -1.
int tokenOperation(bool sign, int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  TokenKey* key = tokenKeyOf(rsa);
  CK_MECHANISM mech{0, nullptr, 0};
  if (!mechanismFor(padding, mech.mechanism)) {
    raise(kReasonUnsupported, "padding " + std::to_string(padding));
    return -1;
  }
  if (flen < 0) {
    raise(kReasonInternal, "negative input length");
    return -1;
  }
  int size = RSA_size(rsa);
  std::vector<unsigned char> out(static_cast<size_t>(size > 0 ? size : 0));
  CK_ULONG outLen = out.size();
  Session& s = *key->session;
  std::lock_guard<std::mutex> lock(s.mu);
  CK_BYTE_PTR in = const_cast<CK_BYTE_PTR>(from);
  const char* initName = sign ? "C_SignInit" : "C_DecryptInit";
  auto init = [&] {
    return sign ? s.f()->C_SignInit(s.handle(), &mech, key->object)
                : s.f()->C_DecryptInit(s.handle(), &mech, key->object);
  };
  CK_RV rv = init();
  // A logout anywhere in the process applies to every session, and a module may hand out new handles
  // for private objects after the next login: log in again, find the key again, retry once.
  if ((rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_KEY_HANDLE_INVALID || rv == CKR_OBJECT_HANDLE_INVALID) &&
      s.relogin()) {
    ERR_set_mark();
    CK_OBJECT_HANDLE again = findById(s, CKO_PRIVATE_KEY, key->id);
    ERR_pop_to_mark();
    if (again != CK_INVALID_HANDLE) {
      key->object = again;
      rv = init();
    }
  }
  if (rv != CKR_OK) {
    raise(kReasonPkcs11, rvText(initName, rv));
    return -1;
  }
  rv = sign ? s.f()->C_Sign(s.handle(), in, static_cast<CK_ULONG>(flen), out.data(), &outLen)
            : s.f()->C_Decrypt(s.handle(), in, static_cast<CK_ULONG>(flen), out.data(), &outLen);
  if (rv != CKR_OK) {
    OPENSSL_cleanse(out.data(), out.size());
    raise(kReasonPkcs11, rvText(sign ? "C_Sign" : "C_Decrypt", rv));
    return -1;
  }
  bool fits = outLen <= out.size();
  if (fits) memcpy(to, out.data(), outLen);
  OPENSSL_cleanse(out.data(), out.size());
  if (!fits) {
    raise(kReasonInternal, "token result too long");
    return -1;
  }
  return static_cast<int>(outLen);
}

int rsaPrivEnc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  try {
    if (!tokenKeyOf(rsa)) return defaultRsa().privEnc(flen, from, to, rsa, padding);
    return tokenOperation(true, flen, from, to, rsa, padding);
  } catch (...) {
    raise(kReasonInternal);
    return -1;
  }
}

int rsaPrivDec(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  try {
    if (!tokenKeyOf(rsa)) return defaultRsa().privDec(flen, from, to, rsa, padding);
    return tokenOperation(false, flen, from, to, rsa, padding);
  } catch (...) {
    raise(kReasonInternal);
    return -1;
  }
}

int rsaFinish(RSA* rsa) {
  TokenKey* key = tokenKeyOf(rsa);
  if (key) {
    RSA_set_ex_data(rsa, rsaIndex(), nullptr);
    delete key;  // may close the session; nothing here throws
  }
  auto finish = defaultRsa().finish;
  return finish ? finish(rsa) : 1;
}

RSA_METHOD* makeRsaMethod() {
  RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
  if (!m) return nullptr;
  if (!RSA_meth_set1_name(m, kEngineName) || !RSA_meth_set_priv_enc(m, rsaPrivEnc) ||
      !RSA_meth_set_priv_dec(m, rsaPrivDec) || !RSA_meth_set_finish(m, rsaFinish)) {
    RSA_meth_free(m);
    return nullptr;
  }
  return m;
}

// ---- Key loading.

// A byte attribute of an object; false when the object lacks it.
bool attribute(Session& s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>& out) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (s.f()->C_GetAttributeValue(s.handle(), object, &a, 1) != CKR_OK ||
      a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return false;
  }
  out.assign(a.ulValueLen, 0);
  a.pValue = out.data();
  if (s.f()->C_GetAttributeValue(s.handle(), object, &a, 1) != CKR_OK || a.ulValueLen > out.size())
    return false;
  out.resize(a.ulValueLen);
  return true;
}

// The one object of the class with this CKA_ID, or CK_INVALID_HANDLE (with a reason raised).
CK_OBJECT_HANDLE findById(Session& s, CK_OBJECT_CLASS cls, std::vector<unsigned char>& id) {
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_ID, id.data(), id.size()},
  };
  CK_RV rv = s.f()->C_FindObjectsInit(s.handle(), tmpl, 2);
  if (rv != CKR_OK) {
    raise(kReasonPkcs11, rvText("C_FindObjectsInit", rv));
    return CK_INVALID_HANDLE;
  }
  CK_OBJECT_HANDLE found[2];
  CK_ULONG count = 0;
  rv = s.f()->C_FindObjects(s.handle(), found, 2, &count);
  s.f()->C_FindObjectsFinal(s.handle());
  if (rv != CKR_OK) {
    raise(kReasonPkcs11, rvText("C_FindObjects", rv));
    return CK_INVALID_HANDLE;
  }
  if (count == 0) {
    raise(kReasonKeyNotFound);
    return CK_INVALID_HANDLE;
  }
  // Several objects with one ID: the first is as good as any, the ID names them all.
  return found[0];
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct RsaFree {
  void operator()(RSA* r) const { RSA_free(r); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

EVP_PKEY* loadPrivateKey(ENGINE* e, const char* keyId, UI_METHOD*, void*) {
  try {
    EngineState* st = stateOf(e);
    if (!st) {
      raise(kReasonInternal, "no engine state");
      return nullptr;
    }
    if (!keyId) {
      raise(kReasonBadKeyId, "null key ID");
      return nullptr;
    }
    std::vector<unsigned char> id(strlen(keyId) / 2 + 1);
    size_t idLen = 0;
    ERR_set_mark();
    bool idOk = *keyId && OPENSSL_hexstr2buf_ex(id.data(), id.size(), &idLen, keyId, '\0') == 1;
    ERR_pop_to_mark();
    if (!idOk) {
      raise(kReasonBadKeyId, keyId);
      return nullptr;
    }
    id.resize(idLen);

    std::shared_ptr<Session> session;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      session = st->loggedInSession();
    }
    if (!session) return nullptr;

    std::vector<unsigned char> modulus, exponent;
    CK_OBJECT_HANDLE object;
    {
      std::lock_guard<std::mutex> lock(session->mu);
      object = findById(*session, CKO_PRIVATE_KEY, id);
      if (object == CK_INVALID_HANDLE) return nullptr;
      std::vector<unsigned char> keyType;
      CK_KEY_TYPE rsaType = CKK_RSA;
      if (!attribute(*session, object, CKA_KEY_TYPE, keyType) || keyType.size() != sizeof rsaType ||
          memcmp(keyType.data(), &rsaType, sizeof rsaType) != 0) {
        raise(kReasonUnsupported, "not an RSA key");
        return nullptr;
      }
      // Private keys usually carry the public parts; otherwise take them from the public key.
      if (!attribute(*session, object, CKA_MODULUS, modulus) ||
          !attribute(*session, object, CKA_PUBLIC_EXPONENT, exponent)) {
        CK_OBJECT_HANDLE pub = findById(*session, CKO_PUBLIC_KEY, id);
        if (pub == CK_INVALID_HANDLE || !attribute(*session, pub, CKA_MODULUS, modulus) ||
            !attribute(*session, pub, CKA_PUBLIC_EXPONENT, exponent)) {
          raise(kReasonPkcs11, "no public parts for the key");
          return nullptr;
        }
      }
    }

    std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> ex(
        BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    std::unique_ptr<RSA, RsaFree> rsa(RSA_new_method(e));
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new());
    if (!n || !ex || !rsa || !pkey || !RSA_set0_key(rsa.get(), n.get(), ex.get(), nullptr)) {
      raise(kReasonInternal, "out of memory");
      return nullptr;
    }
    n.release();
    ex.release();
    RSA_set_flags(rsa.get(), RSA_FLAG_EXT_PKEY);
    std::unique_ptr<TokenKey> key(new TokenKey{session, object, id});
    if (!RSA_set_ex_data(rsa.get(), rsaIndex(), key.get())) {
      raise(kReasonInternal, "RSA_set_ex_data");
      return nullptr;
    }
    key.release();  // rsaFinish frees it from here on
    if (!EVP_PKEY_assign_RSA(pkey.get(), rsa.get())) {
      raise(kReasonInternal, "EVP_PKEY_assign");
      return nullptr;
    }
    rsa.release();
    return pkey.release();
  } catch (...) {
    raise(kReasonInternal);
    return nullptr;
  }
}

// ---- Engine callbacks.

// Runs an engine callback on the engine's state under its lock. A missing state gives missingResult
// (a failure is also put on OpenSSL's queue), an exception the failure 0.
template <typename Body>
int withEngineState(ENGINE* e, int missingResult, Body body) {
  try {
    EngineState* st = stateOf(e);
    if (!st) {
      if (missingResult == 0) raise(kReasonInternal, "no engine state");
      return missingResult;
    }
    std::lock_guard<std::mutex> lock(st->mu);
    return body(*st);
  } catch (...) {
    raise(kReasonInternal);
    return 0;
  }
}

int engineCtrl(ENGINE* e, int cmd, long i, void* p, void (*)(void)) {
  return withEngineState(e, 0, [&](EngineState& st) -> int {
    switch (cmd) {
      case kCmdModulePath: {
        const char* path = static_cast<const char*>(p);
        if (!path || !*path) {
          raise(kReasonNoModulePath);
          return 0;
        }
        if (path != st.modulePath) {
          st.release();  // a new module is loaded when it is next needed
          st.modulePath = path;
        }
        return 1;
      }
      case kCmdSlotId: {
        if (i < 0) {
          raise(kReasonCtrlFailed, "negative slot ID");
          return 0;
        }
        CK_SLOT_ID id = static_cast<CK_SLOT_ID>(i);
        if (!st.checkSlot(id)) return 0;
        st.slot = id;
        st.slotSet = true;
        return 1;
      }
      case kCmdPin: {
        const char* pin = static_cast<const char*>(p);
        if (!pin) {
          raise(kReasonCtrlFailed, "null PIN");
          return 0;
        }
        st.pin.set(pin);
        return 1;
      }
      default:
        raise(kReasonUnsupported, "control " + std::to_string(cmd));
        return 0;
    }
  });
}

int engineInit(ENGINE* e) {
  return withEngineState(e, 0, [](EngineState& st) -> int {
    if (st.modulePath.empty()) {
      raise(kReasonNoModulePath);
      return 0;
    }
    return 1;
  });
}

// Nothing to finish without a state.
int engineFinish(ENGINE* e) {
  return withEngineState(e, 1, [](EngineState& st) -> int {
    st.release();
    st.pin.clear();
    return 1;
  });
}

void unregister() {
  Registrations& r = registrations();
  std::lock_guard<std::mutex> lock(r.mu);
  if (--r.engines > 0) return;
  // Our strings and indexes must not outlive this file.
  if (r.stringCount > 0) ERR_unload_strings(r.errorLib, r.strings);
  r.stringCount = 0;
  if (r.rsaIndex >= 0) CRYPTO_free_ex_index(CRYPTO_EX_INDEX_RSA, r.rsaIndex);
  if (r.engineIndex >= 0) CRYPTO_free_ex_index(CRYPTO_EX_INDEX_ENGINE, r.engineIndex);
  r.rsaIndex = r.engineIndex = -1;
}

int engineDestroy(ENGINE* e) {
  try {
    delete stateOf(e);
    ENGINE_set_ex_data(e, engineIndex(), nullptr);
    unregister();
    return 1;
  } catch (...) {
    return 0;
  }
}

bool registerOnce() {
  Registrations& r = registrations();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.engines++ > 0) return true;
  if (r.errorLib == 0) r.errorLib = ERR_get_next_error_library();
  r.rsaIndex = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  r.engineIndex = ENGINE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  struct {
    int reason;
    const char* text;
  } texts[] = {
      {kReasonCtrlFailed, "control command failed"},
      {kReasonModuleLoad, "PKCS#11 module cannot be loaded"},
      {kReasonModuleSymbol, "PKCS#11 module has no usable C_GetFunctionList"},
      {kReasonUnsupported, "not supported"},
      {kReasonNoModulePath, "no PKCS#11 module path"},
      {kReasonPkcs11, "PKCS#11 call failed"},
      {kReasonBadKeyId, "key ID is not hexadecimal text"},
      {kReasonKeyNotFound, "no private key with this ID"},
      {kReasonNoSlot, "no token in the slot"},
      {kReasonInternal, "internal error"},
  };
  static_assert(sizeof texts / sizeof texts[0] + 2 <= kMaxStrings,
                "room for the library name and the end mark");
  size_t n = 0;
  r.strings[n++] = {ERR_PACK(r.errorLib, 0, 0), kEngineId};
  for (const auto& t : texts) r.strings[n++] = {ERR_PACK(r.errorLib, 0, t.reason), t.text};
  r.strings[n++] = {0, nullptr};
  r.stringCount = n;
  ERR_load_strings(r.errorLib, r.strings);
  return r.rsaIndex >= 0 && r.engineIndex >= 0;
}

int bindHelper(ENGINE* e, const char* id) {
  try {
    if (id && strcmp(id, kEngineId) != 0) return 0;
    if (!registerOnce()) {
      unregister();
      return 0;
    }
    std::unique_ptr<EngineState> st(new EngineState);
    st->method = makeRsaMethod();
    if (!st->method || !ENGINE_set_id(e, kEngineId) || !ENGINE_set_name(e, kEngineName) ||
        !ENGINE_set_RSA(e, st->method) || !ENGINE_set_init_function(e, engineInit) ||
        !ENGINE_set_finish_function(e, engineFinish) || !ENGINE_set_ctrl_function(e, engineCtrl) ||
        !ENGINE_set_cmd_defns(e, kCommands) || !ENGINE_set_load_privkey_function(e, loadPrivateKey) ||
        !ENGINE_set_ex_data(e, engineIndex(), st.get())) {
      ENGINE_set_ex_data(e, engineIndex(), nullptr);
      unregister();
      return 0;
    }
    // Last, so that a failed bind is undone above and never a second time by engineDestroy.
    ENGINE_set_destroy_function(e, engineDestroy);
    st.release();  // engineDestroy frees it
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // namespace

// The dynamic engine's entry points must stay visible in a module built with hidden visibility.
#pragma GCC visibility push(default)
extern "C" {
IMPLEMENT_DYNAMIC_CHECK_FN()
IMPLEMENT_DYNAMIC_BIND_FN(bindHelper)
}
#pragma GCC visibility pop
