#include "cryptool.h"

#include "plat/dynload.h"
#include "trace_log.h"

namespace quill {
namespace Cryptool {
namespace {

CK_FUNCTION_LIST* gFunctions = nullptr;
bool gForeignInit = false;
bool gInitTried = false;
unsigned gInitCount = 0;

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
  CK_FUNCTION_LIST* list = nullptr;
  getList(&list);
  gFunctions = list;
  if (!gFunctions) return CKR_GENERAL_ERROR;
  CK_RV rv = initialize();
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

void cleanup() {
  rdrsvc::traceLog("Cryptool cleanup()", "Enter");
  rdrsvc::traceLog("Cryptool cleanup()", "Exit");
}

CK_RV openSession(CK_SLOT_ID slot, CK_SESSION_HANDLE* session) {
  rdrsvc::traceLog("Cryptool openSession()", "slot %lu", static_cast<unsigned long>(slot));
  return gFunctions->C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, session);
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE type, const unsigned char* pin, unsigned long len) {
  rdrsvc::traceLog("Cryptool login()", "user type %lu", static_cast<unsigned long>(type));
  CK_RV rv = gFunctions->C_Login(session, type, const_cast<CK_UTF8CHAR_PTR>(pin), len);
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) rdrsvc::traceLog("Cryptool login()", "RETURN OK");
  return rv;
}

CK_RV logout(CK_SESSION_HANDLE session) {
  rdrsvc::traceLog("Cryptool logout()", "Enter");
  return gFunctions->C_Logout(session);
}

CK_RV SetPIN(CK_SESSION_HANDLE session, const unsigned char* oldPin, unsigned long oldLen,
             const unsigned char* newPin, unsigned long newLen) {
  rdrsvc::traceLog("Cryptool SetPIN()", "Enter");
  CK_RV rv = gFunctions->C_SetPIN(session, const_cast<CK_UTF8CHAR_PTR>(oldPin), oldLen,
                                  const_cast<CK_UTF8CHAR_PTR>(newPin), newLen);
  rdrsvc::traceLog("Cryptool SetPIN()", rv == CKR_OK ? "Return OK" : "Return NOT_OK");
  return rv;
}

}  // namespace Cryptool
}  // namespace quill
