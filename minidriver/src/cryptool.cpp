/*
 * Loads the PKCS#11 module that sits beside this one and passes calls to it through the function
 * list in gFunctions. init must succeed before any call that reaches the token, because the
 * wrappers use that pointer without checking it. Object lookups share find, which runs one
 * complete search and returns at most a fixed number of handles; a failed search looks the same as
 * one with no match. Handles returned here are the module's own, and nothing is cached between
 * calls except the binding state.
 */
#include "cryptool.h"

#include <vector>

#include "plat/dynload.h"
#include "trace_log.h"

namespace quill {
namespace Cryptool {
namespace {

// Replaced by each init call, and null again if that call gets no list.
CK_FUNCTION_LIST* gFunctions = nullptr;
bool gForeignInit = false;
// Set after the first C_Initialize whatever its result. It separates a module someone else had
// initialised from one that this code initialised earlier.
bool gInitTried = false;
unsigned gInitCount = 0;

// The address of init lies inside this module, which is how its own path is found. The name is
// appended without a separator, so the folder has to end in one.
std::string tokenModulePath() {
  return plat::folderOf(plat::modulePathOf(reinterpret_cast<const void*>(&init))) + kTokenModuleName;
}

}  // namespace

CK_FUNCTION_LIST* functions() { return gFunctions; }
bool initialisedByOther() { return gForeignInit; }

CK_RV init() {
  rdrsvc::traceLog("Cryptool init()", "Enter");
  plat::Library lib;
  std::string path = tokenModulePath();
  if (!lib.open(path)) {
    rdrsvc::traceLog("Cryptool init()", "LoadLibrary error [%s]", path.c_str());
    return 1;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(lib.symbol("C_GetFunctionList"));
  if (!getList) {
    rdrsvc::traceLog("Cryptool init()", "GetProcAddress ERROR");
    return CKR_GENERAL_ERROR;
  }
  // Each load adds a reference; the module stays for the process's life.
  lib.release();
  // The module hands out a list block per call that stays the caller's while the module is loaded;
  // every block taken is kept, since a card context may still be using an earlier one.
  static auto* taken = new std::vector<CK_FUNCTION_LIST*>;  // never destroyed: outlives static teardown
  // Starts null because getList's return code is not read: a list still null after the call is the
  // sign of failure.
  CK_FUNCTION_LIST* list = nullptr;
  getList(&list);
  if (list) taken->push_back(list);
  // Must be set before initialize, which calls through it.
  gFunctions = list;
  if (!gFunctions) return CKR_GENERAL_ERROR;
  CK_RV rv = initialize();
  // An already initialised module is as usable as a fresh one, so init reports it as CKR_OK.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    rdrsvc::traceLog("Cryptool init()", "initialize ERROR");
    return rv;
  }
  return CKR_OK;
}

CK_RV initialize() {
  CK_RV rv = gFunctions->C_Initialize(nullptr);
  if (rv == CKR_OK) {
    gForeignInit = false;
    ++gInitCount;
    rdrsvc::traceLog("Cryptool initialize()", "Initialized successfully");
  } else if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    // If the very first attempt gets this answer, another user of the module came first. If init
    // runs again after its own success, the answer is the same but gInitTried is set, so
    // gForeignInit stays false.
    if (!gInitTried) {
      gForeignInit = true;
      rdrsvc::traceLog("Cryptool initialize()", "Initialized by another application");
    }
    ++gInitCount;
    rdrsvc::traceLog("Cryptool initialize()", "already initialized");
  } else {
    rdrsvc::traceLog("Cryptool initialize()", "Initialized failed duo to an error %d", static_cast<int>(rv));
  }
  gInitTried = true;
  return rv;
}

// Only traces; the module stays loaded and initialised.
void cleanup() {
  rdrsvc::traceLog("Cryptool cleanup()", "Enter");
  rdrsvc::traceLog("Cryptool cleanup()", "Exit");
}

CK_RV openSession(CK_SLOT_ID slot, CK_SESSION_HANDLE* session) {
  rdrsvc::traceLog("Cryptool openSession()", "slot %lu", static_cast<unsigned long>(slot));
  // PKCS#11 requires the serial flag on each session. The read-write flag is needed to destroy
  // token objects and to change a PIN.
  return gFunctions->C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, session);
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE type, const unsigned char* pin, unsigned long len) {
  const char* tag = "Cryptool login()";
  rdrsvc::traceLog(tag, "user type %lu", static_cast<unsigned long>(type));
  auto* p = const_cast<CK_UTF8CHAR_PTR>(pin);
  CK_RV rv = gFunctions->C_Login(session, type, p, len);
  // A login already in place proves nothing about this PIN.
  if (rv == CKR_USER_ALREADY_LOGGED_IN || rv == CKR_USER_ANOTHER_ALREADY_LOGGED_IN) {
    rdrsvc::traceLog(tag, "already logged in (0x%lx): logging in again", static_cast<unsigned long>(rv));
    // Under PKCS#11 a logout covers all of the application's sessions on the token. If the second
    // login then fails, the earlier login is gone as well.
    gFunctions->C_Logout(session);
    rv = gFunctions->C_Login(session, type, p, len);
  }
  if (rv == CKR_OK) rdrsvc::traceLog(tag, "RETURN OK");
  return rv;
}

CK_RV logout(CK_SESSION_HANDLE session) {
  rdrsvc::traceLog("Cryptool logout()", "Enter");
  return gFunctions->C_Logout(session);
}

CK_RV SetPIN(CK_SESSION_HANDLE session, const unsigned char* oldPin, unsigned long oldLen,
             const unsigned char* newPin, unsigned long newLen) {
  rdrsvc::traceLog("Cryptool SetPIN()", "Enter");
  // The casts are needed because the PKCS#11 prototypes take non-const pointers.
  CK_RV rv = gFunctions->C_SetPIN(session, const_cast<CK_UTF8CHAR_PTR>(oldPin), oldLen,
                                  const_cast<CK_UTF8CHAR_PTR>(newPin), newLen);
  rdrsvc::traceLog("Cryptool SetPIN()", rv == CKR_OK ? "Return OK" : "Return NOT_OK");
  return rv;
}

// PKCS#11 accepts this only in a read-write session with the security officer logged in.
CK_RV InitPIN(CK_SESSION_HANDLE session, const unsigned char* pin, unsigned long len) {
  rdrsvc::traceLog("Cryptool InitPIN()", "Enter");
  CK_RV rv = gFunctions->C_InitPIN(session, const_cast<CK_UTF8CHAR_PTR>(pin), len);
  rdrsvc::traceLog("Cryptool InitPIN()", rv == CKR_OK ? "Return OK" : "Return NOT_OK");
  return rv;
}

namespace {

// Asks for one batch, so matches beyond max are dropped.
std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                   CK_ULONG max, const char* tag, CK_RV* result = nullptr) {
  std::vector<CK_OBJECT_HANDLE> out(max);
  CK_ULONG n = 0;
  CK_RV rv = gFunctions->C_FindObjectsInit(session, tmpl, count);
  if (rv != CKR_OK) {
    rdrsvc::traceLog(tag, "C_FindObjectsInit Failed");
    if (result) *result = rv;
    return {};
  }
  rv = gFunctions->C_FindObjects(session, out.data(), max, &n);
  // Ends the search before the result is checked: a session allows one active search, and one left
  // open would make the next C_FindObjectsInit fail.
  gFunctions->C_FindObjectsFinal(session);
  if (result) *result = rv;
  // The count means nothing after a failure, so the list is emptied.
  if (rv != CKR_OK) n = 0;
  out.resize(n);
  return out;
}

std::vector<CK_OBJECT_HANDLE> findByClassAndId(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                                               const std::string& id, CK_ULONG max, const char* tag) {
  // A copy, since the attribute's value pointer is not const.
  std::string idv = id;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, idv.data(), idv.size()}};
  return find(session, t, 2, max, tag);
}

// An attribute that cannot be read counts as false, so callers see an unreadable key as one
// lacking the ability.
bool readBool(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type, const char* tag) {
  CK_BBOOL v = CK_FALSE;
  CK_ATTRIBUTE t = {type, &v, sizeof v};
  if (gFunctions->C_GetAttributeValue(session, key, &t, 1) != CKR_OK) {
    rdrsvc::traceLog(tag, "C_GetAttributeValue Failed");
    return false;
  }
  return v != CK_FALSE;
}

}  // namespace

CK_RV GetKeyAttribs(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  CK_RV rv = gFunctions->C_GetAttributeValue(session, object, tmpl, count);
  rdrsvc::traceLog("Cryptool GetKeyAttribs()", "EXIT rv: %lx", static_cast<unsigned long>(rv));
  return rv;
}

bool isPubKeySupportSign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  // A public key carries CKA_VERIFY; signing itself is an attribute of the private half.
  return readBool(session, key, CKA_VERIFY, "Cryptool isPubKeySupportSign()");
}

bool isPubKeySupportEncrypt(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  return readBool(session, key, CKA_ENCRYPT, "Cryptool isPubKeySupportEncrypt()");
}

bool isCertExists(CK_SESSION_HANDLE session, const std::string& id) {
  return !findByClassAndId(session, CKO_CERTIFICATE, id, 256, "Cryptool isCertExists()").empty();
}

CK_OBJECT_HANDLE getKeyFromX509Cert(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE cert) {
  const char* tag = "Cryptool getKeyFromX509Cert()";
  // An ID longer than 200 bytes makes the read fail, and the certificate is then treated as having
  // no key.
  std::string id(200, '\0');
  CK_ATTRIBUTE t = {CKA_ID, id.data(), id.size()};
  if (gFunctions->C_GetAttributeValue(session, cert, &t, 1) != CKR_OK) return kNoObject;
  id.resize(t.ulValueLen);
  auto keys = findByClassAndId(session, CKO_PUBLIC_KEY, id, 256, tag);
  if (keys.empty()) {
    rdrsvc::traceLog(tag, "finding pub key, rv: %x, objcount: %u ", 0u, 0u);
    return kNoObject;
  }
  // When several public keys share the ID, the first one the module returns is used.
  return keys[0];
}

std::vector<CK_OBJECT_HANDLE> getAllX509CertificateList(CK_SESSION_HANDLE session) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
  return find(session, t, 2, 256, "Cryptool getAllX509CertificateList()");
}

std::vector<CK_OBJECT_HANDLE> getAllPubKeyList(CK_SESSION_HANDLE session) {
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
  return find(session, t, 1, 256, "Cryptool getAllPubKeyList()");
}

CK_OBJECT_HANDLE getPrivateKeyFromKeyID(CK_SESSION_HANDLE session, const std::string& id) {
  // Private objects are visible only after login, so kNoObject may also mean that the user is not
  // logged in.
  auto keys = findByClassAndId(session, CKO_PRIVATE_KEY, id, 40, "Cryptool getPrivateKeyFromKeyID()");
  return keys.empty() ? kNoObject : keys[0];
}

CK_OBJECT_HANDLE getPublicKeyFromKeyID(CK_SESSION_HANDLE session, const std::string& id) {
  auto keys = findByClassAndId(session, CKO_PUBLIC_KEY, id, 40, "Cryptool getPublicKeyFromKeyID()");
  return keys.empty() ? kNoObject : keys[0];
}

unsigned long getModulusBits(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  // A null value pointer asks for the length alone. For a 256-byte modulus that gives 256 * 8 =
  // 2048 bits.
  CK_ATTRIBUTE t = {CKA_MODULUS, nullptr, 0};
  if (gFunctions->C_GetAttributeValue(session, key, &t, 1) != CKR_OK ||
      t.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return 0;
  unsigned long bits = t.ulValueLen * 8;
  rdrsvc::traceLog("Cryptool getModulusBits()", "mod bit = %lu", bits);
  return bits;
}

CK_RV deleteObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  rdrsvc::traceLog("Cryptool deleteObject()", "Enter");
  // The handle is dead after a success, so copies of it kept elsewhere must not be used again.
  return gFunctions->C_DestroyObject(session, object);
}

}  // namespace Cryptool
}  // namespace quill
