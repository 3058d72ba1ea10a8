// A small PKCS#11 module that keeps the standard's contract unless told to break one rule: the suite's
// own tests point p11suite at it, once sound and once per fault, to show that the suite names each
// broken rule. Test code only.
//
// One slot (ID 7) with the token "fake": an RSA key pair (CKA_ID 01, label "fake-rsa", private and
// sensitive) and a public data object ("fake-data"); CKM_SHA256_RSA_PKCS signs and verifies,
// CKM_SHA256 digests. The file beside the module named after it with ".cfg" sets
//   user_pin = <pin>      so_pin = <pin>      fault = <name>   (any number of faults)
// Faults: duplicate-session-handle, wrong-pin-accepted, no-token-present-flag, short-buffer-accepted,
// sensitive-readable, bad-signature, wrong-digest, endless-cursor, stale-login-state,
// private-visible, unsupported-random, shared-find-state, reused-handles, crash-at-exit.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "plat/dynload.h"

// Keeps the symbol exported even when the module is built with hidden visibility.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr CK_SLOT_ID kSlot = 7;

// Attribute values are kept as the raw bytes a caller receives, so reading copies them and
// searching compares them without knowing their types. Types listed in sensitive remain in attrs
// but are withheld on reading. isPrivate decides visibility and has to agree with the CKA_PRIVATE
// value, which visible() does not look at.
struct Object {
  std::map<CK_ATTRIBUTE_TYPE, std::string> attrs;
  std::set<CK_ATTRIBUTE_TYPE> sensitive;
  bool isPrivate = false;
};

// Each kind of operation has its own flag, so one session can search, sign, verify and digest at
// the same time. found is a snapshot taken when the search starts, and cursor is the next entry to
// hand out.
struct Session {
  bool rw = false;
  bool finding = false;
  std::vector<CK_OBJECT_HANDLE> found;
  size_t cursor = 0;
  bool signing = false, verifying = false, digesting = false;
  CK_OBJECT_HANDLE key = 0;
};

enum class Login { None, User, SO };

// The SESSION and INITIALIZED frames hold this lock while a call reads or changes the state below.
std::recursive_mutex mu;
bool initialized = false;
std::set<std::string> faults;
// These hold until a configuration names other PINs. readScript does not restore the defaults, so
// a PIN set earlier lasts through C_Finalize and a later C_Initialize.
std::string userPin = "1234", soPin = "5678";
std::map<CK_SESSION_HANDLE, Session> sessions;
// Starts at 1 because 0 is PKCS#11's invalid handle. It is not reset on C_Finalize, so without a
// handle fault an old handle is not given out again after a restart.
CK_SESSION_HANDLE nextHandle = 1;
// Login belongs to the whole token and not to a session: logging in through one session changes
// the state of all.
Login login = Login::None;
std::map<CK_OBJECT_HANDLE, Object> objects;
// Generated on the first C_Initialize and kept until the library unloads, so the key pair stays
// the same across C_Finalize.
EVP_PKEY* rsaKey = nullptr;
// One search for all sessions, under the shared-find-state fault.
bool globalFinding = false;

bool fault(const char* name) { return faults.count(name) > 0; }

// The function's own address identifies the library that contains it, which readScript needs to
// find the file beside the module and not beside the host program.
std::string ownPath() { return plat::modulePathOf(reinterpret_cast<const void*>(&ownPath)); }

// Turns a path such as /x/fake.so into /x/fake.cfg. A missing file leaves no faults set, and thus
// the sound module. Unknown keys and lines without '=' are skipped, repeated fault lines add up,
// and the last PIN line wins.
void readScript() {
  faults.clear();
  std::string path = ownPath();
  path = path.substr(0, path.rfind('.')) + ".cfg";
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Only the first '=' splits the line, so a PIN may contain one.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Removing '\r' lets a file with Windows line ends work. An all-blank text becomes empty,
    // since npos + 1 wraps to 0.
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t\r") + 1);
      return s;
    };
    const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "user_pin") userPin = value;
    if (key == "so_pin") soPin = value;
    if (key == "fault") faults.insert(value);
  }
}

// PKCS#11 passes numeric attributes as a CK_ULONG in the host's own byte order and size, and this
// keeps exactly those bytes.
std::string ulong(CK_ULONG v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }
std::string flag(bool b) { return std::string(1, b ? CK_TRUE : CK_FALSE); }

// Gives the big-endian bytes without leading zeros, as PKCS#11 expects big integers; the exponent
// 65537 becomes 01 00 01. rsaKey must exist already.
std::string bignum(const char* name) {
  // A null start makes OpenSSL allocate the number, which is why it is freed here.
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(rsaKey, name, &bn);
  std::string out(BN_num_bytes(bn), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// Must run after readScript, because one fault changes how the private key is built.
void makeObjects() {
  objects.clear();
  // The size of 1024 bits is repeated in CKA_MODULUS_BITS below and in C_GetMechanismInfo; all
  // three have to change together.
  if (!rsaKey) rsaKey = EVP_RSA_gen(1024);
  const std::string n = bignum("n"), e = bignum("e");
  Object priv;
  priv.attrs = {{CKA_CLASS, ulong(CKO_PRIVATE_KEY)},
                {CKA_KEY_TYPE, ulong(CKK_RSA)},
                {CKA_ID, "\x01"},
                {CKA_LABEL, "fake-rsa"},
                {CKA_TOKEN, flag(true)},
                {CKA_PRIVATE, flag(true)},
                {CKA_SENSITIVE, flag(true)},
                {CKA_EXTRACTABLE, flag(false)},
                {CKA_SIGN, flag(true)},
                {CKA_MODULUS, n},
                {CKA_PUBLIC_EXPONENT, e},
                {CKA_PRIVATE_EXPONENT, bignum("d")}};
  // Under the fault the exponent can be read although CKA_SENSITIVE still says true and
  // CKA_EXTRACTABLE false. That contradiction is what the suite has to notice.
  if (!fault("sensitive-readable")) priv.sensitive = {CKA_PRIVATE_EXPONENT};
  priv.isPrivate = true;
  Object pub;
  pub.attrs = {{CKA_CLASS, ulong(CKO_PUBLIC_KEY)},
               {CKA_KEY_TYPE, ulong(CKK_RSA)},
               {CKA_ID, "\x01"},
               {CKA_LABEL, "fake-rsa"},
               {CKA_TOKEN, flag(true)},
               {CKA_PRIVATE, flag(false)},
               {CKA_VERIFY, flag(true)},
               {CKA_MODULUS, n},
               {CKA_PUBLIC_EXPONENT, e},
               {CKA_MODULUS_BITS, ulong(1024)}};
  Object data;
  data.attrs = {{CKA_CLASS, ulong(CKO_DATA)},
                {CKA_LABEL, "fake-data"},
                {CKA_TOKEN, flag(true)},
                {CKA_PRIVATE, flag(false)},
                {CKA_VALUE, "hello"}};
  // The handles are fixed, and other calls rely on them: C_SignInit takes only 1 and C_VerifyInit
  // only 2. The map's order makes searches return them ascending.
  objects = {{1, priv}, {2, pub}, {3, data}};
}

// A security officer does not see private objects either; only the user login reveals them.
// Searching, reading attributes and C_SignInit all go through this test.
bool visible(const Object& o) { return !o.isPrivate || login == Login::User || fault("private-visible"); }

// PKCS#11 text fields are filled with blanks and carry no terminating zero. "fake" in the 32-byte
// label is four letters and 28 blanks; longer text is cut at the field size.
void pad(CK_UTF8CHAR* field, size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text, std::min(size, std::strlen(text)));
}

// The security officer has only a read/write state. That holds because C_Login refuses this role
// while a read-only session is open, and C_OpenSession refuses a read-only session while it is
// logged in.
CK_STATE stateOf(const Session& s) {
  if (login == Login::SO) return CKS_RW_SO_FUNCTIONS;
  if (login == Login::User) return s.rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  return s.rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

// The frame of every call that takes a session: the lock, initialisation and the handle.
#define SESSION(h)                                                 \
  std::lock_guard<std::recursive_mutex> guard(mu);                 \
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;           \
  auto found_ = sessions.find(h);                                  \
  if (found_ == sessions.end()) return CKR_SESSION_HANDLE_INVALID; \
  Session& s = found_->second;

// This has to be a macro: the guard is declared in the calling function and so holds the lock
// until that function returns.
#define INITIALIZED()                              \
  std::lock_guard<std::recursive_mutex> guard(mu); \
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;

// Applies the PKCS#11 output convention, and sets done only when the value was really delivered,
// so callers keep the operation active otherwise. For a 32-byte digest, a null buffer gives length
// 32 and CKR_OK, a 16-byte buffer gives length 32 and CKR_BUFFER_TOO_SMALL, and a 64-byte buffer
// gets the data and length 32.
CK_RV sized(const std::string& value, CK_BYTE_PTR out, CK_ULONG_PTR len, bool& done) {
  done = false;
  if (!len) return CKR_ARGUMENTS_BAD;
  if (!out) {
    *len = value.size();
    return CKR_OK;
  }
  if (*len < value.size()) {
    *len = value.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, value.data(), value.size());
  *len = value.size();
  done = true;
  return CKR_OK;
}

// The first EVP_DigestSign call only asks for the largest size; the second writes the signature
// and sets the real one. OpenSSL's default RSA padding, PKCS#1 v1.5, is the one the mechanism
// names. A failed setup returns an empty string.
std::string sha256Sign(const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  std::string sig;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, rsaKey) > 0 &&
      EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) >
          0) {
    sig.resize(n);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    sig.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

bool sha256Verify(const std::string& data, const std::string& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A mismatch gives 0 and an error may give a negative value, so only exactly 1 counts as
  // verified.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, rsaKey) > 0 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Runs when the library is unloaded or the process exits. After C_Finalize, initialized is false
// and the crash fault has no effect.
__attribute__((destructor)) void unload() {
  // The fault of a module that cannot survive a host exiting without C_Finalize.
  if (initialized && fault("crash-at-exit")) std::abort();
  // The key is null if the module was never initialised, which EVP_PKEY_free accepts.
  EVP_PKEY_free(rsaKey);
  rsaKey = nullptr;
}

}  // namespace

extern "C" {

// The argument is ignored, so locking callbacks offered by the host are not used; the module
// relies on its own mutex.
CK_RV C_Initialize(CK_VOID_PTR) {
  std::lock_guard<std::recursive_mutex> guard(mu);
  if (initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  // The configuration is read again on each initialisation, so a test can change faults without
  // reloading the library.
  readScript();
  makeObjects();
  sessions.clear();
  login = Login::None;
  initialized = true;
  return CKR_OK;
}

CK_RV C_Finalize(CK_VOID_PTR reserved) {
  std::lock_guard<std::recursive_mutex> guard(mu);
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // The standard reserves this argument and requires it to be null.
  if (reserved) return CKR_ARGUMENTS_BAD;
  sessions.clear();
  login = Login::None;
  initialized = false;
  return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
  INITIALIZED();
  if (!info) return CKR_ARGUMENTS_BAD;
  info->cryptokiVersion = {2, 20};
  pad(info->manufacturerID, sizeof info->manufacturerID, "Fake");
  info->flags = 0;
  pad(info->libraryDescription, sizeof info->libraryDescription, "Fake module");
  info->libraryVersion = {1, 0};
  return CKR_OK;
}

// The token-present filter makes no difference, as the single slot is listed either way. A null
// list only asks for the count.
CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  INITIALIZED();
  if (!count) return CKR_ARGUMENTS_BAD;
  if (list && *count < 1) {
    *count = 1;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (list) list[0] = kSlot;
  *count = 1;
  return CKR_OK;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  INITIALIZED();
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  if (!info) return CKR_ARGUMENTS_BAD;
  pad(info->slotDescription, sizeof info->slotDescription, "Fake slot");
  pad(info->manufacturerID, sizeof info->manufacturerID, "Fake");
  // With the fault the slot denies having a token, while C_GetTokenInfo and C_OpenSession still
  // work on it.
  info->flags = CKF_REMOVABLE_DEVICE | (fault("no-token-present-flag") ? 0 : CKF_TOKEN_PRESENT);
  info->hardwareVersion = info->firmwareVersion = {1, 0};
  return CKR_OK;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  INITIALIZED();
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  if (!info) return CKR_ARGUMENTS_BAD;
  // Clearing first leaves the fields not set below, such as the clock text, at zero.
  std::memset(info, 0, sizeof *info);
  pad(info->label, sizeof info->label, "fake");
  pad(info->manufacturerID, sizeof info->manufacturerID, "Fake");
  pad(info->model, sizeof info->model, "Fake");
  pad(info->serialNumber, sizeof info->serialNumber, "0001");
  info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  info->ulMaxSessionCount = info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulSessionCount = sessions.size();
  info->ulRwSessionCount = 0;
  // Adds 1 for each read/write session, as a bool converts to 0 or 1.
  for (const auto& [h, s] : sessions) info->ulRwSessionCount += s.rw;
  // These limits are only reported; C_Login compares the whole PIN and does not check its length.
  info->ulMinPinLen = 4;
  info->ulMaxPinLen = 32;
  info->ulTotalPublicMemory = info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion = info->firmwareVersion = {1, 0};
  return CKR_OK;
}

CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  INITIALIZED();
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  if (!count) return CKR_ARGUMENTS_BAD;
  const CK_MECHANISM_TYPE all[] = {CKM_SHA256_RSA_PKCS, CKM_SHA256};
  // A list that is too short receives nothing, only the needed count.
  if (list && *count < 2) {
    *count = 2;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (list) std::memcpy(list, all, sizeof all);
  *count = 2;
  return CKR_OK;
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  INITIALIZED();
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  if (!info) return CKR_ARGUMENTS_BAD;
  // The two sizes are the smallest and largest RSA key in bits, equal because there is one key. A
  // digest has no key, hence zeros below.
  if (type == CKM_SHA256_RSA_PKCS)
    *info = {1024, 1024, CKF_SIGN | CKF_VERIFY};
  else if (type == CKM_SHA256)
    *info = {0, 0, CKF_DIGEST};
  else
    return CKR_MECHANISM_INVALID;
  return CKR_OK;
}

CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
  INITIALIZED();
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  // PKCS#11 keeps this flag for old callers and requires it to be set on every open.
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  if (!out) return CKR_ARGUMENTS_BAD;
  const bool rw = flags & CKF_RW_SESSION;
  if (!rw && login == Login::SO) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  CK_SESSION_HANDLE h = nextHandle++;
  // Handles run 1, 1, 3, 3: each even number falls back to the one before, so the second session
  // gets the handle of the first.
  if (fault("duplicate-session-handle") && h % 2 == 0) h -= 1;
  // Cycles through three values: counters 1, 2, 3, 4 give 2, 3, 1, 2, so the fourth session takes
  // the first one's handle even if that is still open.
  if (fault("reused-handles")) h = h % 3 + 1;
  Session s;
  s.rw = rw;
  // For a handle already in use, as under the two faults above, this replaces the open session's
  // state, including any running search or signature.
  sessions[h] = s;
  *out = h;
  return CKR_OK;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE h) {
  SESSION(h);
  (void)s;
  // s refers to the erased entry and must not be used after this line.
  sessions.erase(h);
  // PKCS#11 ends the login with the last session, so a session opened later starts out public.
  if (sessions.empty()) login = Login::None;
  return CKR_OK;
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slot) {
  INITIALIZED();
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  sessions.clear();
  login = Login::None;
  return CKR_OK;
}

// The state is worked out afresh on each call, so it follows a login or logout made through
// another session.
CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
  SESSION(h);
  if (!info) return CKR_ARGUMENTS_BAD;
  info->slotID = kSlot;
  info->state = stateOf(s);
  info->flags = CKF_SERIAL_SESSION | (s.rw ? CKF_RW_SESSION : 0);
  info->ulDeviceError = 0;
  return CKR_OK;
}

CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  SESSION(h);
  (void)s;
  // Context-specific login is refused here too, as no key asks for it.
  if (type != CKU_USER && type != CKU_SO) return CKR_USER_TYPE_INVALID;
  if (!pin) return CKR_ARGUMENTS_BAD;
  const Login want = type == CKU_SO ? Login::SO : Login::User;
  // After a logout under stale-login-state the user still counts as logged in, so a new login ends
  // here.
  if (login == want) return CKR_USER_ALREADY_LOGGED_IN;
  if (login != Login::None) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  // A read-only session has no security officer state, so a single one open anywhere blocks this
  // login.
  if (want == Login::SO)
    for (const auto& [other, session] : sessions)
      if (!session.rw) return CKR_SESSION_READ_ONLY_EXISTS;
  // The PIN comes with a length and need not end in a zero.
  const std::string given(reinterpret_cast<const char*>(pin), len);
  // A wrong PIN changes nothing: no tries are counted and the PIN never locks.
  if (given != (want == Login::SO ? soPin : userPin) && !fault("wrong-pin-accepted"))
    return CKR_PIN_INCORRECT;
  login = want;
  return CKR_OK;
}

CK_RV C_Logout(CK_SESSION_HANDLE h) {
  SESSION(h);
  (void)s;
  if (login == Login::None) return CKR_USER_NOT_LOGGED_IN;
  // The fault reports success but keeps the login, so private objects stay visible and sessions
  // still show a user state.
  if (!fault("stale-login-state")) login = Login::None;
  return CKR_OK;
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  SESSION(h);
  (void)s;
  auto it = objects.find(o);
  // A hidden object gives the same answer as one that does not exist, so its presence is not
  // revealed before login.
  if (it == objects.end() || !visible(it->second)) return CKR_OBJECT_HANDLE_INVALID;
  if (!t && n) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  // One bad entry does not stop the loop: the rest are still filled in, and the last error met is
  // returned. Asking the private key for modulus, private exponent and label fills the first and
  // third, marks the second unavailable and returns CKR_ATTRIBUTE_SENSITIVE.
  for (CK_ULONG i = 0; i < n; ++i) {
    const auto value = it->second.attrs.find(t[i].type);
    // Tested before the size query, so not even the length of a sensitive value is given out.
    if (it->second.sensitive.count(t[i].type)) {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_SENSITIVE;
    } else if (value == it->second.attrs.end()) {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (!t[i].pValue) {
      t[i].ulValueLen = value->second.size();
    } else if (t[i].ulValueLen < value->second.size()) {
      if (fault("short-buffer-accepted")) {
        // Copies what fits and reports nothing: "fake-rsa" read into four bytes gives "fake",
        // length 4 and CKR_OK.
        std::memcpy(t[i].pValue, value->second.data(), t[i].ulValueLen);
        continue;
      }
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(t[i].pValue, value->second.data(), value->second.size());
      t[i].ulValueLen = value->second.size();
    }
  }
  return rv;
}

// Collects all matches at once, so a later login or logout does not change a running search. An
// empty template matches every visible object. The label "fake-rsa" finds handles 1 and 2 after a
// user login, but only 2 before it.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  SESSION(h);
  // Under the fault, a search in any session blocks the start of one in all others.
  if (s.finding || (fault("shared-find-state") && globalFinding)) return CKR_OPERATION_ACTIVE;
  if (!t && n) return CKR_ARGUMENTS_BAD;
  s.found.clear();
  for (const auto& [handle, object] : objects) {
    if (!visible(object)) continue;
    bool match = true;
    for (CK_ULONG i = 0; i < n && match; ++i) {
      const auto value = object.attrs.find(t[i].type);
      // An object lacking the attribute does not match, and values must agree in length as well as
      // in bytes.
      match = value != object.attrs.end() &&
              value->second == std::string(static_cast<const char*>(t[i].pValue), t[i].ulValueLen);
    }
    if (match) s.found.push_back(handle);
  }
  s.cursor = 0;
  s.finding = true;
  // Recorded in every case, but read only under the shared-find-state fault.
  globalFinding = true;
  return CKR_OK;
}

// Kept apart from C_FindObjects so that the lock is released on return, before that function may
// sleep.
static CK_RV findObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
  SESSION(h);
  if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
  if (!out || !count) return CKR_ARGUMENTS_BAD;
  // A sound search ends with a count of 0. Here the cursor starts over instead: with handles 1 and
  // 2 found and one asked for at a time, the caller gets 1, 2, 1, 2 without end. A search without
  // matches still returns 0.
  if (fault("endless-cursor") && s.cursor >= s.found.size()) s.cursor = 0;
  *count = 0;
  while (*count < max && s.cursor < s.found.size()) out[(*count)++] = s.found[s.cursor++];
  return CKR_OK;
}

CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
  const CK_RV rv = findObjects(h, out, max, count);
  // Keep the search open for a moment, outside the lock, so that the shared state shows on a loaded
  // machine too, where the threads would otherwise seldom overlap.
  if (fault("shared-find-state")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return rv;
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) {
  SESSION(h);
  if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
  s.finding = false;
  globalFinding = false;
  return CKR_OK;
}

CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m) {
  SESSION(h);
  if (!m) return CKR_ARGUMENTS_BAD;
  if (s.digesting) return CKR_OPERATION_ACTIVE;
  if (m->mechanism != CKM_SHA256) return CKR_MECHANISM_INVALID;
  s.digesting = true;
  return CKR_OK;
}

// The digest is worked out on every call, also when only the length is asked for. The operation
// stays active until the value is delivered, so a caller can ask for the size first and then pass
// the same data again.
CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  SESSION(h);
  if (!s.digesting) return CKR_OPERATION_NOT_INITIALIZED;
  std::string input(reinterpret_cast<const char*>(data), len);
  // One extra input byte gives a digest of the right length but the wrong value, which only a
  // comparison with a known result reveals.
  if (fault("wrong-digest")) input += '!';
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), md, &n, EVP_sha256(), nullptr);
  bool done;
  const CK_RV rv = sized(std::string(reinterpret_cast<char*>(md), n), out, outLen, done);
  if (done) s.digesting = false;
  return rv;
}

CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  SESSION(h);
  if (!m) return CKR_ARGUMENTS_BAD;
  if (s.signing) return CKR_OPERATION_ACTIVE;
  if (m->mechanism != CKM_SHA256_RSA_PKCS) return CKR_MECHANISM_INVALID;
  auto it = objects.find(key);
  // Before the user logs in the private key is hidden, so signing fails here as an invalid handle.
  if (it == objects.end() || !visible(it->second)) return CKR_KEY_HANDLE_INVALID;
  // Handles 2 and 3 name real objects that cannot sign, hence a different error from an unknown
  // handle.
  if (key != 1) return CKR_KEY_TYPE_INCONSISTENT;
  s.signing = true;
  s.key = key;
  return CKR_OK;
}

CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  SESSION(h);
  if (!s.signing) return CKR_OPERATION_NOT_INITIALIZED;
  // Checked again because a logout may have come after C_SignInit, and under private-visible the
  // key is accepted there without any login. The operation is dropped, so the caller has to start
  // over.
  if (login != Login::User) {
    s.signing = false;
    return CKR_USER_NOT_LOGGED_IN;
  }
  // This signature scheme is deterministic, so a size query and the following call on the same
  // data produce the same bytes.
  std::string sig = sha256Sign(std::string(reinterpret_cast<const char*>(data), len));
  // Flips one bit in the middle, byte 64 of 128, so the length stays right and only verification
  // can tell.
  if (fault("bad-signature")) sig[sig.size() / 2] ^= 0x40;
  bool done;
  const CK_RV rv = sized(sig, out, outLen, done);
  if (done) s.signing = false;
  return rv;
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  SESSION(h);
  if (!m) return CKR_ARGUMENTS_BAD;
  if (s.verifying) return CKR_OPERATION_ACTIVE;
  if (m->mechanism != CKM_SHA256_RSA_PKCS) return CKR_MECHANISM_INVALID;
  // The public key is not private, so no login is needed to verify.
  if (key != 2) return CKR_KEY_HANDLE_INVALID;
  s.verifying = true;
  return CKR_OK;
}

CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG sigLen) {
  SESSION(h);
  if (!s.verifying) return CKR_OPERATION_NOT_INITIALIZED;
  // Cleared before the check: one C_VerifyInit covers one C_Verify, whatever its result. There is
  // no output buffer and so no size query to keep it open for.
  s.verifying = false;
  return sha256Verify(std::string(reinterpret_cast<const char*>(data), len),
                      std::string(reinterpret_cast<const char*>(sig), sigLen))
             ? CKR_OK
             : CKR_SIGNATURE_INVALID;
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG) {
  SESSION(h);
  (void)s;
  return CKR_RANDOM_SEED_NOT_SUPPORTED;
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
  SESSION(h);
  (void)s;
  // The token information still announces CKF_RNG, so the refusal contradicts it.
  if (fault("unsupported-random")) return CKR_FUNCTION_NOT_SUPPORTED;
  if (!out) return CKR_ARGUMENTS_BAD;
  RAND_bytes(out, static_cast<int>(len));
  return CKR_OK;
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE h) {
  SESSION(h);
  (void)s;
  // This call and C_CancelFunction belong to the old parallel sessions; the standard has them
  // answer this way for a valid session.
  return CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE h) {
  SESSION(h);
  (void)s;
  return CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR, CK_VOID_PTR) {
  INITIALIZED();
  // The slot never changes, so a non-blocking caller hears that nothing happened, and waiting is
  // not offered.
  return flags & CKF_DONT_BLOCK ? CKR_NO_EVENT : CKR_FUNCTION_NOT_SUPPORTED;
}

}  // extern "C"

namespace {

// Everything else is not offered.
template <typename... A>
CK_RV notSupported(A...) {
  // The template arguments give each instance the exact signature of its table entry; the values
  // passed are ignored.
  std::lock_guard<std::recursive_mutex> guard(mu);
  return initialized ? CKR_FUNCTION_NOT_SUPPORTED : CKR_CRYPTOKI_NOT_INITIALIZED;
}

// Declared ahead because the table holds this function's address and the function returns the
// table's.
CK_RV getFunctionList(CK_FUNCTION_LIST_PTR_PTR out);

// Entries are matched by position and must follow the order of CK_FUNCTION_LIST. Many neighbours
// share a signature, so swapping two of them would compile without complaint and send calls to the
// wrong function.
CK_FUNCTION_LIST functionList = {
    {2, 20},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    getFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    notSupported<CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG>,
    notSupported<CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG>,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>,
    C_Login,
    C_Logout,
    notSupported<CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE>,
    notSupported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR>,
    C_GetAttributeValue,
    notSupported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG>,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    notSupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>,
    C_DigestInit,
    C_Digest,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG>,
    notSupported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE>,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>,
    C_SignInit,
    C_Sign,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG>,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
    C_VerifyInit,
    C_Verify,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG>,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG>,
    notSupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                 CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                 CK_ULONG_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                 CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR>,
    notSupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                 CK_OBJECT_HANDLE_PTR>,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};

// Takes no lock and does not ask for initialisation, since a host has to get the table before it
// can call C_Initialize.
CK_RV getFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  if (!out) return CKR_ARGUMENTS_BAD;
  *out = &functionList;
  return CKR_OK;
}

}  // namespace

// The one function marked for export: a host looks up this name and reaches the others through the
// table.
FAKE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) { return getFunctionList(out); }
