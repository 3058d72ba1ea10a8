// Login and PIN exports.
#include "exports/export_call.h"
#include "frame/result_codes.h"
#include "kmtvxe/kmtvxe.h"
#include "ops/login.h"

using namespace kmtvxe;

extern "C" {

KMTVXE_API int login(int userType, int slot, const char* pin, int* status) {
  ExportCall call("login", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // The operation runs while the arguments of end() are evaluated, still inside guardedExport,
    // so an exception from it becomes a status as well.
    KX_END(call, loginToSlot(userType, slot, pin), "login has been run successfully.");
  });
}

KMTVXE_API int logout(int slot, int* status) {
  ExportCall call("logout", status, __LINE__);
  return guardedExport(call, __LINE__,
                       [&] { KX_END(call, logoutFromSlot(slot), "logout has been run successfully."); });
}

KMTVXE_API int initializeToken(int slot, const char* label, const char* soPin, int* status) {
  ExportCall call("initializeToken", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // The qualifier names the operation in the namespace, not this export of the same name.
    KX_END(call, kmtvxe::initializeToken(slot, label, soPin), "Token initialized successfully.");
  });
}

KMTVXE_API int initializeUserPIN(int slot, const char* userPin, const char* soPin, int* status) {
  ExportCall call("initializeUserPIN", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // The user PIN comes before the security officer's. Both are plain character pointers, so the
    // compiler would not notice a swap.
    KX_END(call, initializeUserPin(slot, userPin, soPin), "User PIN initialized successfully.");
  });
}

KMTVXE_API int changePIN(const char* oldPin, const char* newPin, int* status) {
  ExportCall call("changePIN", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // Takes no slot, unlike the other PIN exports; which token is meant is left to changePin.
    KX_END(call, changePin(oldPin, newPin), "changePIN has been run successfully.");
  });
}

KMTVXE_API int loginCountDown(int a1, int a2, int* remaining, int* status) {
  ExportCall call("loginCountDown", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // The starting value -1 does not reach the caller when the query fails, because rc is tested
    // before remaining is written. A null remaining is reported only after a successful query.
    int left = -1;
    int rc = loginAttemptsLeft(a1, a2, left);
    if (rc != kOk) KX_FAIL(call, rc);
    if (!remaining) KX_FAIL(call, kNullOutput);
    *remaining = left;
    KX_SUCCEED(call, nullptr);
  });
}

}  // extern "C"
