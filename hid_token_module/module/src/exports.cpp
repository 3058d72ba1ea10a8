// The exported entry points: each is a short forwarder into the core, inside the frame (the library
// lock where the function takes it, and no exception across the boundary).
#include <cstring>

#include "contexts.h"
#include "core.h"
#include "mechanism.h"
#include "object_ops.h"
#include "p11.h"
#include "plat/p11_functions.h"
#include "results.h"

using hidp11::guarded;
using hidp11::pkcs11_session;
using hidp11::pkcs11_token;
using hidp11::Pkcs11Core;

namespace {

// The core is created on first use and never destroyed, so an export may call this before
// C_Initialize and after C_Finalize too.
Pkcs11Core& core() { return Pkcs11Core::get(); }

// C_GetInfo copies this text without a bound into a 32-byte field that it has zeroed. The 24
// characters leave 8 NUL bytes; a longer text must still fit in 32.
constexpr char kLibraryDescription[] = "Tovelin PKCS #11 Library";

// The frame of a standard function: the library lock, no exception across the boundary, and the
// smart-key API's results in the standard's terms.
template <class Body>
CK_RV standard(const char* function, Body&& body) {
  // locked() has returned, and so released the library lock, before standard_result sees the code.
  // The name comes in as an argument because __func__ inside the caller's lambda would name the
  // lambda's call operator and not the export.
  return hidp11::standard_result(core().locked(body), function);
}

// Runs body(session, token) under the lock once both are found; the vendor functions keep their codes.
template <class Body>
CK_RV vendor_session(CK_SESSION_HANDLE h, Body&& body) {
  // s and t point into the core's own lists. They hold only while this lock is held, because the
  // event thread may drop a token and its sessions once it gets the lock, so a body must not keep
  // them for later.
  return core().locked([&]() -> CK_RV {
    pkcs11_session* s = nullptr;
    pkcs11_token* t = nullptr;
    // An unknown handle gives CKR_SESSION_HANDLE_INVALID, and a known session whose slot has no
    // token gives CKR_DEVICE_REMOVED. In both cases body does not run.
    CK_RV rv = core().find(h, &s, &t);
    if (rv != CKR_OK) return rv;
    // The login is noted before body runs, so that a change made by body itself, or by
    // forget_login after it, is noticed below.
    const int before = t->login();
    rv = body(*s, *t);
    // The token forgot the user this process logged in (it was reset: plugged back, or initialised by
    // another process): the login ends here too, so that the host logs in again and the sessions tell
    // the truth.
    if (rv == skapi::SAR_USER_NOT_LOGGED_IN && t->login() == hidp11::LOGIN_USER) t->forget_login();
    // Sessions carry their own copy of the login in s.state, and exports such as C_InitPIN and
    // C_Logout decide by that copy. A change on the token must therefore reach the slot's sessions
    // before the lock is released, or the next call would judge by an old state.
    if (t->login() != before) core().update_states(*t);
    return rv;
  });
}

// The same for a standard function.
template <class Body>
CK_RV with_session(const char* function, CK_SESSION_HANDLE h, Body&& body) {
  // The order matters: vendor_session compares body's result with the smart-key API's
  // SAR_USER_NOT_LOGGED_IN while the code is still raw, and only its final result is put in the
  // standard's terms.
  return hidp11::standard_result(vendor_session(h, body), function);
}

using hidp11::pkcs11_key_ctx;
using ctx_slot = std::unique_ptr<pkcs11_key_ctx> pkcs11_session::*;
using init_step = CK_RV (pkcs11_key_ctx::*)();

// Builds the mechanism's context for the key and runs its init; the session keeps it on success.
CK_RV start_operation(pkcs11_session& s, pkcs11_token& t, ctx_slot slot, const CK_MECHANISM& m,
                      const hidp11::object_ptr& key, init_step init) {
  // The class depends on the mechanism and on the key. A digest has no key, so key.get() is null
  // there.
  auto ctx = hidp11::make_context(hidp11::context_class_for(m.mechanism, key.get()), m, key, t);
  if (!ctx) return CKR_MECHANISM_INVALID;
  // The flag is settled once, at init, and refused_after_logout reads it at each later step. The
  // test of key comes first because a digest passes a null one; its context then needs no user and
  // may go on after a logout.
  ctx->set_needs_user(key && hidp11::needs_user(*key));
  // The context is still local while its init runs. If the init fails, it is destroyed on return
  // and the session's slot stays empty, so the host can call an init again at once.
  CK_RV rv = ((*ctx).*init)();
  if (rv == CKR_OK) s.*slot = std::move(ctx);
  return rv;
}

// The key may be used for the operation: the usage attribute is one byte holding CK_TRUE.
CK_RV usage_allowed(const hidp11::pkcs11_object& key, CK_ATTRIBUTE_TYPE usage) {
  // A key without the attribute is told apart from a key whose attribute says no: the first gives
  // CKR_ATTRIBUTE_TYPE_INVALID, the second CKR_KEY_TYPE_INCONSISTENT.
  const hidp11::pkcs11_attribute* a = key.attributes().get(usage);
  if (!a) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (a->value.size() > 256) return CKR_BUFFER_TOO_SMALL;
  // An empty value, a value of two or more bytes and a single byte other than 1 all count as not
  // allowed. C_WrapKey and C_UnwrapKey test only for CKR_OK and answer with codes of their own.
  return a->value.size() == 1 && a->value[0] == CK_TRUE ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;
}

// An init row: the key is looked up first.
CK_RV keyed_init(const char* fn, CK_SESSION_HANDLE h, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key,
                 ctx_slot slot, init_step init, CK_ATTRIBUTE_TYPE usage, bool cipher = false) {
  // The checks run in a fixed order, which decides the code a host sees when several things are
  // wrong: null mechanism, key handle, running operation, usage attribute, cipher parameter. An
  // unknown key is thus reported even while another operation is active.
  return with_session(fn, h, [&](pkcs11_session& s, pkcs11_token& t) -> CK_RV {
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    hidp11::object_ptr o;
    CK_RV rv = hidp11::find_key(t, key, o);
    if (rv != CKR_OK) return rv;
    // One slot serves both directions: C_DecryptInit during a running encryption is refused here,
    // and so is C_VerifyInit during a running signature. The running operation is left as it was.
    if (s.*slot) return CKR_OPERATION_ACTIVE;
    rv = usage_allowed(*o, usage);
    // Only the encrypt and decrypt inits ask for this check. For signing and verifying, the
    // mechanism goes to the context with its parameter unchecked by this function.
    if (rv == CKR_OK && cipher)
      rv = hidp11::check_cipher_parameter(mechanism->mechanism, mechanism->pParameter,
                                          mechanism->ulParameterLen);
    if (rv != CKR_OK) return rv;
    return start_operation(s, t, slot, *mechanism, o, init);
  });
}

// An operation whose key needs the user goes on only while this process is logged in as one: a logout
// ends it, whatever the token's state (which another process's login may keep).
bool refused_after_logout(pkcs11_session& s, const pkcs11_token& t, ctx_slot slot) {
  // An empty slot gives false, so the caller can answer it with its own code. A security officer's
  // login does not count here: only LOGIN_USER lets a context that needs the user go on.
  if (!(s.*slot) || !(s.*slot)->needs_user() || t.login() == hidp11::LOGIN_USER) return false;
  (s.*slot).reset();
  // The context is gone for good, and logging in again does not bring it back. After C_SignInit
  // with such a key and then C_Logout, the next C_SignUpdate gives CKR_USER_NOT_LOGGED_IN and the
  // one after it CKR_OPERATION_NOT_INITIALIZED.
  return true;
}

// An update step: the operation goes on after a success, and ends on an error, as a host expects of
// every multi-part operation.
template <class Step>
CK_RV update(const char* fn, CK_SESSION_HANDLE h, ctx_slot slot, bool args_ok, Step&& body) {
  return with_session(fn, h, [&](pkcs11_session& s, pkcs11_token& t) -> CK_RV {
    // The operation is looked for before the arguments are judged, but bad arguments without an
    // operation still answer CKR_ARGUMENTS_BAD.
    if (!(s.*slot)) return args_ok ? CKR_OPERATION_NOT_INITIALIZED : CKR_ARGUMENTS_BAD;
    if (refused_after_logout(s, t, slot)) return CKR_USER_NOT_LOGGED_IN;
    // args_ok is worked out by the export, so a null pointer never reaches the context. It does
    // end the running operation, because the code is then not CKR_OK.
    CK_RV rv = args_ok ? body(*(s.*slot)) : CKR_ARGUMENTS_BAD;
    if (rv != CKR_OK) (s.*slot).reset();
    return rv;
  });
}

// A final or one-shot step: the operation ends on every result but a short buffer or a size query (out
// null), an argument error included, so that the next init finds the slot free.
template <class Step>
CK_RV ending(const char* fn, CK_SESSION_HANDLE h, ctx_slot slot, bool args_ok, const void* out, Step&& body) {
  return with_session(fn, h, [&](pkcs11_session& s, pkcs11_token& t) -> CK_RV {
    // The same opening as in update(): without an operation nothing is reset, and a logout since
    // the init ends one that needs the user.
    if (!(s.*slot)) return args_ok ? CKR_OPERATION_NOT_INITIALIZED : CKR_ARGUMENTS_BAD;
    if (refused_after_logout(s, t, slot)) return CKR_USER_NOT_LOGGED_IN;
    CK_RV rv = args_ok ? body(*(s.*slot)) : CKR_ARGUMENTS_BAD;
    // Keeping the context after a size query lets a host call twice. C_Sign with a null out learns
    // the length, and a second C_Sign with a buffer finds the same context and signs.
    if (!pkcs11_key_ctx::keeps_after(rv, out)) (s.*slot).reset();
    return rv;
  });
}

// `encrypt` picks the direction of the session's cipher, `slot` names the partner, digest or
// signature, and `second` feeds that partner.
template <class Second>
CK_RV dual(const char* fn, CK_SESSION_HANDLE h, bool encrypt, CK_BYTE_PTR p, CK_ULONG n, CK_BYTE_PTR o,
           CK_ULONG_PTR on, ctx_slot slot, Second&& second) {
  return with_session(fn, h, [&](pkcs11_session& s, pkcs11_token& t) -> CK_RV {
    if (!p || !on) return CKR_ARGUMENTS_BAD;
    if (!s.cipher) return CKR_OPERATION_NOT_INITIALIZED;
    // The || stops at the first refusal: when the cipher is dropped, the partner is not looked at,
    // and meets its own check at its next step.
    if (refused_after_logout(s, t, &pkcs11_session::cipher) || refused_after_logout(s, t, slot))
      return CKR_USER_NOT_LOGGED_IN;
    CK_RV rv = encrypt ? s.cipher->encrypt_update(p, n, o, on) : s.cipher->decrypt_update(p, n, o, on);
    // With a null o the host only asks for the length, and will send the same part again with a
    // buffer. Feeding the second operation now would count that part twice.
    if (rv != CKR_OK || !o) return rv;
    if (!(s.*slot)) return CKR_OPERATION_NOT_INITIALIZED;
    return second(*(s.*slot));
  });
}

// The lock is still taken, so a library lock that cannot be had is reported as CKR_FUNCTION_FAILED
// even here. Session handles are not looked up.
CK_RV not_supported_locked() {
  return core().locked([] { return static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED); });
}

}  // namespace

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  // guarded and not standard: initialize makes the very lock that locked() takes, and orders
  // competing calls by a mutex of its own.
  return guarded([&] { return core().initialize(static_cast<CK_C_INITIALIZE_ARGS_PTR>(pInitArgs)); });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  // The standard reserves this argument, so a pointer here is refused before anything is torn
  // down.
  if (pReserved) return CKR_ARGUMENTS_BAD;
  // finalize must be entered without the library lock. It joins the event thread, which takes that
  // lock itself, and then claims exclusively the lifetime mutex that locked() holds shared; called
  // from inside locked(), it would wait for itself.
  return guarded([&] { return core().finalize(); });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  // No lock is needed: the flag is atomic and everything written below is constant.
  if (!core().initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  *pInfo = CK_INFO{};
  // This version and the one at the head of the function list are set separately, so changing one
  // does not change the other.
  pInfo->cryptokiVersion = {2, 11};
  // NUL-padded, as the library has always given them.
  memcpy(pInfo->manufacturerID, hidp11::kManufacturer, strlen(hidp11::kManufacturer));
  memcpy(pInfo->libraryDescription, kLibraryDescription, strlen(kLibraryDescription));
  pInfo->flags = 0;
  pInfo->libraryVersion = {6, 80};
  return CKR_OK;
}

// The body stands after function_list, which it hands out, and that list needs the addresses of
// the exports in between.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (!pulCount) return CKR_ARGUMENTS_BAD;
  // A null pSlotList asks for the count alone. With one token in slot 0, a true tokenPresent gives
  // 1, while false gives 4 because the empty slots are listed too. A buffer for 2 then gets
  // CKR_BUFFER_TOO_SMALL, with 4 in *pulCount.
  return standard(__func__, [&] { return core().slot_list(tokenPresent, pSlotList, pulCount); });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  return standard(__func__, [&]() -> CK_RV {
    core().slot_info(slotID, pInfo);
    return CKR_OK;
  });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  return standard(__func__, [&]() -> CK_RV {
    pkcs11_token* t = core().token(slotID);
    if (!t) return CKR_SLOT_ID_INVALID;
    // The result is held back until the record has been copied. When the refresh fails, the host
    // gets the error together with what the token object holds at that moment.
    CK_RV rv = t->refresh_info();
    *pInfo = t->info();
    return rv;
  });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
  // The library lock is not held here, because the wait can last without limit.
  // wait_for_slot_event takes it only for each short look at the changed slots; held throughout,
  // it would stop the other calls and the event thread that reports the changes.
  return guarded([&] { return core().wait_for_slot_event(flags, pSlot); });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  if (!pulCount) return CKR_ARGUMENTS_BAD;
  return standard(__func__, [&]() -> CK_RV {
    pkcs11_token* t = core().token(slotID);
    // A null pMechanismList is passed on as it is: the token's mechanism table, not this function,
    // deals with the count and the buffer.
    return t ? t->mechanisms().list(pMechanismList, pulCount) : CKR_SLOT_ID_INVALID;
  });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  return standard(__func__, [&]() -> CK_RV {
    pkcs11_token* t = core().token(slotID);
    return t ? t->mechanisms().info(type, pInfo) : CKR_SLOT_ID_INVALID;
  });
}

// ---- token initialisation, login and PINs ----

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  return standard(__func__, [&]() -> CK_RV {
    pkcs11_token* t = core().token(slotID);
    if (!t) return CKR_SLOT_ID_INVALID;
    // The token's own counter and the core's session list are both asked, and a session known to
    // either one blocks the initialisation.
    if (t->info().ulSessionCount != 0 || core().sessions_on(slotID) != 0) return CKR_SESSION_EXISTS;
    // A null PIN is let through only with length 0; what that means is left to init_token.
    if (!pPin && ulPinLen) return CKR_ARGUMENTS_BAD;
    return t->init_token(pPin, ulPinLen, pLabel);
  });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return with_session(__func__, hSession, [&](pkcs11_session& s, pkcs11_token& t) -> CK_RV {
    // An officer's login exists only as a read/write state, so this one comparison checks both the
    // login and the kind of session.
    if (s.state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
    return t.init_pin(pPin, ulPinLen);
  });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return with_session(__func__, hSession, [&](pkcs11_session& s, pkcs11_token& t) -> CK_RV {
    // The session's state decides whose PIN changes. A read/write session changes the user's PIN
    // whether the user is logged in or nobody is, an officer's session changes the officer's PIN,
    // and the two read-only states are refused.
    const bool user = s.state == CKS_RW_PUBLIC_SESSION || s.state == CKS_RW_USER_FUNCTIONS;
    if (!user && s.state != CKS_RW_SO_FUNCTIONS) return CKR_SESSION_READ_ONLY;
    // Both ends are included: 4 and 16 pass, 3 and 17 do not. The check comes before the token is
    // asked, so a PIN of impossible length costs no attempt. It also comes before the null test,
    // so a null PIN of length 0 answers CKR_PIN_LEN_RANGE.
    if (ulOldLen < 4 || ulOldLen > 16 || ulNewLen < 4 || ulNewLen > 16) return CKR_PIN_LEN_RANGE;
    if (!pOldPin || !pNewPin) return CKR_ARGUMENTS_BAD;
    return user ? t.set_user_pin(pOldPin, ulOldLen, pNewPin, ulNewLen)
                : t.set_so_pin(pOldPin, ulOldLen, pNewPin, ulNewLen);
  });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  // The type is unsigned and the standard numbers the officer 0, the user 1 and the
  // context-specific login 2, so this one comparison leaves exactly those three for login_as.
  if (userType > CKU_CONTEXT_SPECIFIC) return CKR_USER_TYPE_INVALID;
  return with_session(__func__, hSession, [&](pkcs11_session&, pkcs11_token& t) -> CK_RV {
    CK_RV rv = t.login_as(userType, pPin, ulPinLen);
    // The login belongs to the token and not to the calling session, so the slot's other sessions
    // change state with it: a read-only one becomes CKS_RO_USER_FUNCTIONS after a user login.
    if (rv == CKR_OK) core().update_states(t);
    return rv;
  });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return with_session(__func__, hSession, [&](pkcs11_session& s, pkcs11_token& t) -> CK_RV {
    // Any logged-in session may log out, and that ends the login for all sessions on the slot.
    if (s.state != CKS_RO_USER_FUNCTIONS && s.state != CKS_RW_USER_FUNCTIONS &&
        s.state != CKS_RW_SO_FUNCTIONS)
      return CKR_USER_NOT_LOGGED_IN;
    // Running operations are not searched for here. One that needs the user stays in its session
    // until its next step, where refused_after_logout ends it.
    t.logout();
    core().update_states(t);
    return CKR_OK;
  });
}

// ---- sessions ----

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
  return standard(__func__,
                  [&] { return core().open_session(slotID, flags, pApplication, Notify, phSession); });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  // This does not use with_session, whose lookup answers CKR_DEVICE_REMOVED when the token has
  // gone. close_session removes the session's record in that case too. Closing the last session on
  // a token also logs it out.
  return standard(__func__, [&] { return core().close_session(hSession); });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return standard(__func__, [&]() -> CK_RV {
    // close_all_sessions returns nothing, so the missing token has to be reported here.
    if (!core().token(slotID)) return CKR_SLOT_ID_INVALID;
    core().close_all_sessions(slotID);
    return CKR_OK;
  });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return with_session(__func__, hSession, [&](pkcs11_session& s, pkcs11_token& t) -> CK_RV {
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    // The standard has no state for a read-only session under an officer's login. state_for would
    // call it CKS_RW_SO_FUNCTIONS, so the call is refused before that.
    if (!s.rw() && t.login() == hidp11::LOGIN_SO) return CKR_SESSION_READ_WRITE_SO_EXISTS;
    // The state is worked out afresh from the token's login and also stored, so what the host
    // reads here is what later calls on this session test.
    s.state = core().state_for(t, s.rw());
    pInfo->slotID = s.slot;
    pInfo->state = s.state;
    pInfo->flags = s.flags;
    pInfo->ulDeviceError = 0;
    return CKR_OK;
  });
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return not_supported_locked(); }
CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  return not_supported_locked();
}
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return not_supported_locked();
}
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return not_supported_locked();
}
CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return not_supported_locked();
}
// The standard keeps this function and the next only for old hosts and gives both this fixed
// answer, so neither the lock nor the session is needed.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }
CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }

// ---- objects ----

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
  // For this and the other object functions, with_session has taken the lock, found the session
  // and token, and will translate the result. Templates and result pointers go on just as the host
  // gave them.
  return with_session(__func__, hSession, [&](pkcs11_session& s, pkcs11_token& t) {
    return hidp11::create_object(s, t, pTemplate, ulCount, phObject);
  });
}
CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  return with_session(__func__, hSession, [&](pkcs11_session& s, pkcs11_token& t) {
    return hidp11::copy_object(s, t, hObject, pTemplate, ulCount, phNewObject);
  });
}
CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return with_session(__func__, hSession, [&](pkcs11_session& s, pkcs11_token& t) {
    return hidp11::destroy_object(s, t, hObject);
  });
}
CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  return with_session(__func__, hSession, [&](pkcs11_session& s, pkcs11_token& t) {
    return hidp11::object_size(s, t, hObject, pulSize);
  });
}
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return with_session(__func__, hSession, [&](pkcs11_session& s, pkcs11_token& t) {
    return hidp11::get_attributes(s, t, hObject, pTemplate, ulCount);
  });
}
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return with_session(__func__, hSession, [&](pkcs11_session& s, pkcs11_token& t) {
    return hidp11::set_attributes(s, t, hObject, pTemplate, ulCount);
  });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  // A search has its own flag in the session and uses none of the three context slots. It can
  // therefore run beside a cipher, a digest or a signature, and update() and ending() do not serve
  // it.
  return with_session(__func__, hSession, [&](pkcs11_session& s, pkcs11_token& t) {
    return hidp11::find_init(s, t, pTemplate, ulCount);
  });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount) {
  return with_session(__func__, hSession, [&](pkcs11_session& s, pkcs11_token& t) {
    return hidp11::find_next(s, t, phObject, ulMaxObjectCount, pulObjectCount);
  });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return with_session(__func__, hSession,
                      [&](pkcs11_session& s, pkcs11_token& t) { return hidp11::find_final(s, t); });
}

// ---- operations ----

CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  // The final true turns on the check of the mechanism's parameter in keyed_init.
  return keyed_init(__func__, h, m, k, &pkcs11_session::cipher, &pkcs11_key_ctx::encrypt_init, CKA_ENCRYPT,
                    true);
}
CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR pulLen) {
  // Data must be given here even when n is 0, unlike in C_Digest and C_Sign. `out` goes to
  // ending() as well, which needs it to recognise a size query.
  return ending(__func__, h, &pkcs11_session::cipher, pData && pulLen, out,
                [&](pkcs11_key_ctx& c) { return c.encrypt_single(pData, n, out, pulLen); });
}
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG n, CK_BYTE_PTR out,
                      CK_ULONG_PTR pulLen) {
  return update(__func__, h, &pkcs11_session::cipher, pPart && pulLen,
                [&](pkcs11_key_ctx& c) { return c.encrypt_update(pPart, n, out, pulLen); });
}
CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR pulLen) {
  // A final step has no input, so the length pointer is the only argument that must be there.
  return ending(__func__, h, &pkcs11_session::cipher, pulLen != nullptr, out,
                [&](pkcs11_key_ctx& c) { return c.encrypt_final(out, pulLen); });
}
CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return keyed_init(__func__, h, m, k, &pkcs11_session::cipher, &pkcs11_key_ctx::decrypt_init, CKA_DECRYPT,
                    true);
}
CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR pulLen) {
  return ending(__func__, h, &pkcs11_session::cipher, pData && pulLen, out,
                [&](pkcs11_key_ctx& c) { return c.decrypt_single(pData, n, out, pulLen); });
}
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG n, CK_BYTE_PTR out,
                      CK_ULONG_PTR pulLen) {
  return update(__func__, h, &pkcs11_session::cipher, pPart && pulLen,
                [&](pkcs11_key_ctx& c) { return c.decrypt_update(pPart, n, out, pulLen); });
}
CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR pulLen) {
  return ending(__func__, h, &pkcs11_session::cipher, pulLen != nullptr, out,
                [&](pkcs11_key_ctx& c) { return c.decrypt_final(out, pulLen); });
}

CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m) {
  return with_session(__func__, h, [&](pkcs11_session& s, pkcs11_token& t) -> CK_RV {
    if (!m) return CKR_ARGUMENTS_BAD;
    if (s.digest) return CKR_OPERATION_ACTIVE;
    // Only the plain hash class may pass. A mechanism that works with a key would otherwise have
    // its context built around the null key given below.
    if (hidp11::context_class_for(m->mechanism, nullptr) != hidp11::ctx_class::varnel_hash)
      return CKR_MECHANISM_INVALID;
    return start_operation(s, t, &pkcs11_session::digest, *m, nullptr, &pkcs11_key_ctx::digest_init);
  });
}
CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR pulLen) {
  // A null pointer with length 0 is a valid empty message. A null pointer with any other length is
  // a bad argument and ends the digest.
  return ending(__func__, h, &pkcs11_session::digest, (pData || !n) && pulLen, out,
                [&](pkcs11_key_ctx& c) { return c.digest_single(pData, n, out, pulLen); });
}
CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG n) {
  return update(__func__, h, &pkcs11_session::digest, pPart || !n,
                [&](pkcs11_key_ctx& c) { return c.digest_update(pPart, n); });
}
CK_RV C_DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey) {
  return with_session(__func__, h, [&](pkcs11_session& s, pkcs11_token& t) -> CK_RV {
    hidp11::object_ptr key;
    // find_key stands between the handle and the value: if it refuses the key, for want of a login
    // for example, nothing of it is hashed.
    if (CK_RV rv = hidp11::find_key(t, hKey, key); rv != CKR_OK) return rv;
    // Only a key whose attributes hold CKA_VALUE can be hashed. An RSA key has its modulus and
    // exponents in other attributes and is answered with CKR_ATTRIBUTE_TYPE_INVALID. A value of
    // 256 bytes still passes, one of 257 does not.
    const hidp11::pkcs11_attribute* v = key->attributes().get(CKA_VALUE);
    if (!v) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (v->value.size() > 256) return CKR_BUFFER_TOO_SMALL;
    if (!s.digest) return CKR_OPERATION_NOT_INITIALIZED;
    // The value goes straight from the object into the running digest, so the host gets to see
    // only the final hash.
    return s.digest->digest_update(v->value.data(), v->value.size());
  });
}
CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR pulLen) {
  return ending(__func__, h, &pkcs11_session::digest, pulLen != nullptr, out,
                [&](pkcs11_key_ctx& c) { return c.digest_final(out, pulLen); });
}

CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return keyed_init(__func__, h, m, k, &pkcs11_session::signature, &pkcs11_key_ctx::sign_init, CKA_SIGN);
}
CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR pulLen) {
  // An empty message can be signed: null data is accepted when n is 0.
  return ending(__func__, h, &pkcs11_session::signature, (pData || !n) && pulLen, out,
                [&](pkcs11_key_ctx& c) { return c.sign_single(pData, n, out, pulLen); });
}
CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG n) {
  return update(__func__, h, &pkcs11_session::signature, pPart || !n,
                [&](pkcs11_key_ctx& c) { return c.sign_update(pPart, n); });
}
CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR pulLen) {
  return ending(__func__, h, &pkcs11_session::signature, pulLen != nullptr, out,
                [&](pkcs11_key_ctx& c) { return c.sign_final(out, pulLen); });
}
CK_RV C_SignRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return standard(__func__, [&]() -> CK_RV {
    // The handle is checked first, so a host can tell a wrong session from a missing function.
    return core().session(h) ? CKR_FUNCTION_NOT_SUPPORTED : CKR_SESSION_HANDLE_INVALID;
  });
}
CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return keyed_init(__func__, h, m, k, &pkcs11_session::signature, &pkcs11_key_ctx::verify_init, CKA_VERIFY);
}
CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG n, CK_BYTE_PTR sig, CK_ULONG sigLen) {
  // sig is passed a second time in the place of `out`. Verifying writes nothing, but ending()
  // reads a null there as a size query; with the signature in that place, a successful check ends
  // the operation.
  return ending(__func__, h, &pkcs11_session::signature, (pData || !n) && sig, sig,
                [&](pkcs11_key_ctx& c) { return c.verify_single(pData, n, sig, sigLen); });
}
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG n) {
  return update(__func__, h, &pkcs11_session::signature, pPart || !n,
                [&](pkcs11_key_ctx& c) { return c.verify_update(pPart, n); });
}
CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sigLen) {
  // The signature again stands in for `out`, as in C_Verify.
  return ending(__func__, h, &pkcs11_session::signature, sig != nullptr, sig,
                [&](pkcs11_key_ctx& c) { return c.verify_final(sig, sigLen); });
}

// The dual functions: the cipher step, then the second operation on the plaintext, under one lock.

CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR p, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on) {
  // The digest reads p, the host's plaintext, and not the ciphertext in o.
  return dual(__func__, h, true, p, n, o, on, &pkcs11_session::digest,
              [&](pkcs11_key_ctx& c) { return c.digest_update(p, n); });
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR p, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on) {
  // Here the plaintext is the output. Both o and *on are read only when this lambda runs, after
  // the cipher step, so the digest takes the length that was produced and not n; a block cipher
  // may hold some bytes back.
  return dual(__func__, h, false, p, n, o, on, &pkcs11_session::digest,
              [&](pkcs11_key_ctx& c) { return c.digest_update(o, *on); });
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR p, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on) {
  // As with the digest, the signature covers the plaintext p.
  return dual(__func__, h, true, p, n, o, on, &pkcs11_session::signature,
              [&](pkcs11_key_ctx& c) { return c.sign_update(p, n); });
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR p, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on) {
  // The check covers the decrypted bytes in o, with the length that the cipher step left in *on.
  return dual(__func__, h, false, p, n, o, on, &pkcs11_session::signature,
              [&](pkcs11_key_ctx& c) { return c.verify_update(o, *on); });
}

// ---- key management ----

namespace {

// The first attribute of that type, or null.
const CK_ATTRIBUTE* attribute(const CK_ATTRIBUTE* t, CK_ULONG n, CK_ATTRIBUTE_TYPE type) {
  // Testing t in the loop's condition makes a null template read as an empty one, whatever count
  // comes with it.
  for (CK_ULONG i = 0; t && i < n; ++i)
    if (t[i].type == type) return &t[i];
  return nullptr;
}

bool is_true(const CK_ATTRIBUTE* a) {
  // A missing attribute, a null value and a wrong length all read as false, and the length is
  // tested before the byte is read. C_GenerateKeyPair relies on this: a template that leaves out
  // CKA_TOKEN is treated as one that says false.
  return a && a->ulValueLen == 1 && a->pValue && *static_cast<const CK_BBOOL*>(a->pValue) == CK_TRUE;
}

}  // namespace

extern "C++" {  // helpers that return C++ types, amid the C entry points
namespace {

// The context of a key-management call, or null for a mechanism the factory has nothing for.
std::unique_ptr<pkcs11_key_ctx> context_for(const CK_MECHANISM& m, const hidp11::object_ptr& key,
                                            pkcs11_token& t) {
  // The class is chosen as in start_operation, but the context is not put in the session. It lives
  // for one call, so key management neither needs a free slot nor disturbs a running operation.
  return hidp11::make_context(hidp11::context_class_for(m.mechanism, key.get()), m, key, t);
}

CK_RV keep_new(pkcs11_session& s, pkcs11_token& t, const hidp11::object_ptr& o, CK_OBJECT_HANDLE_PTR out) {
  // The host's handle is written only after the object has been kept, so a failure here leaves
  // *out untouched.
  CK_RV rv = hidp11::keep_new_object(s, t, o);
  if (rv == CKR_OK) *out = o->handle();
  return rv;
}

}  // namespace
}  // extern "C++"

CK_RV C_GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                    CK_OBJECT_HANDLE_PTR phKey) {
  // The cheap refusals come first and the generation late: template, mechanism, new object,
  // context, then the token's objects, then the key. The host learns of the object only through
  // keep_new at the end.
  return with_session(__func__, h, [&](pkcs11_session& s, pkcs11_token& token) -> CK_RV {
    if (!m || !phKey) return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = hidp11::check_new_key_template(t, n); rv != CKR_OK) return rv;
    const CK_ATTRIBUTE* c = attribute(t, n, CKA_CLASS);
    // The class is read only when it is present at its full size, so a short value is not read
    // past its end.
    if (c && c->pValue && c->ulValueLen == sizeof(CK_OBJECT_CLASS)) {
      const CK_OBJECT_CLASS cls = *static_cast<const CK_OBJECT_CLASS*>(c->pValue);
      // A class of -1 stands for one not given and is let through. The object is made as
      // CKO_SECRET_KEY below in either case.
      if (cls != CKO_SECRET_KEY && cls != static_cast<CK_OBJECT_CLASS>(-1)) return CKR_TEMPLATE_INCONSISTENT;
    }
    if (CK_RV rv = hidp11::check_generate_key(s, *m, t, n); rv != CKR_OK) return rv;
    hidp11::object_ptr key;
    if (CK_RV rv = hidp11::new_key_object(s, CKO_SECRET_KEY, t, n, key); rv != CKR_OK) return rv;
    // This check looks at the finished object instead of the template, so it can run only once the
    // object exists.
    if (CK_RV rv = hidp11::check_generate_key_type(m->mechanism, *key); rv != CKR_OK) return rv;
    auto ctx = context_for(*m, key, token);
    if (!ctx) return CKR_MECHANISM_INVALID;
    // Loading comes before the generation, so that a failure to read the token's objects ends the
    // call before a key has been made.
    if (CK_RV rv = hidp11::load_objects(token); rv != CKR_OK) return rv;
    if (CK_RV rv = ctx->generate_key(); rv != CKR_OK) return rv;
    // The marks must be on the object before keep_new, so that they are part of what is kept.
    hidp11::mark_generated(*key, m->mechanism);
    return keep_new(s, token, key, phKey);
  });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub, CK_ULONG npub,
                        CK_ATTRIBUTE_PTR priv, CK_ULONG npriv, CK_OBJECT_HANDLE_PTR phPub,
                        CK_OBJECT_HANDLE_PTR phPriv) {
  return with_session(__func__, h, [&](pkcs11_session& s, pkcs11_token& t) -> CK_RV {
    if (!m || !phPub || !phPriv) return CKR_ARGUMENTS_BAD;
    // The officer's state is refused before either template is looked at.
    if (s.state == CKS_RW_SO_FUNCTIONS) return CKR_SESSION_READ_WRITE_SO_EXISTS;
    // Whatever check_new_key_template finds wrong in either template, the host gets this one code;
    // the secret-key functions pass its own result on.
    if (hidp11::check_new_key_template(pub, npub) != CKR_OK ||
        hidp11::check_new_key_template(priv, npriv) != CKR_OK)
      return CKR_ATTRIBUTE_READ_ONLY;
    // The private key has to be a token object, and the template must say so itself: leaving
    // CKA_TOKEN out is refused like a false value.
    if (!is_true(attribute(priv, npriv, CKA_TOKEN))) return CKR_TEMPLATE_INCONSISTENT;
    // One of the two must be present in the public template. Only presence is tested here; the
    // values are left to the later steps.
    if (!attribute(pub, npub, CKA_MODULUS_BITS) && !attribute(pub, npub, CKA_MODULUS))
      return CKR_ATTRIBUTE_TYPE_INVALID;
    hidp11::object_ptr public_key, private_key;
    if (CK_RV rv = hidp11::new_key_object(s, CKO_PUBLIC_KEY, pub, npub, public_key); rv != CKR_OK) return rv;
    if (CK_RV rv = hidp11::new_key_object(s, CKO_PRIVATE_KEY, priv, npriv, private_key); rv != CKR_OK)
      return rv;
    // The public key's object chooses the context, and generate_key_pair is then handed both
    // objects.
    auto ctx = context_for(*m, public_key, t);
    if (!ctx) return CKR_MECHANISM_INVALID;
    if (CK_RV rv = hidp11::load_objects(t); rv != CKR_OK) return rv;
    if (CK_RV rv = ctx->generate_key_pair(*public_key, *private_key); rv != CKR_OK) return rv;
    hidp11::mark_generated(*public_key, m->mechanism);
    hidp11::mark_generated(*private_key, m->mechanism);
    // The public key is kept first. If that fails, the call ends before the private key is kept.
    if (CK_RV rv = keep_new(s, t, public_key, phPub); rv != CKR_OK) return rv;
    CK_RV rv = keep_new(s, t, private_key, phPriv);
    // Half a key pair is no key pair: the public key goes with a private key that could not be kept.
    if (rv != CKR_OK) t.objects().destroy(t.application(), public_key);
    return rv;
  });
}

CK_RV C_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                CK_BYTE_PTR out, CK_ULONG_PTR pulLen) {
  return with_session(__func__, h, [&](pkcs11_session&, pkcs11_token& t) -> CK_RV {
    if (!m) return CKR_ARGUMENTS_BAD;
    hidp11::object_ptr wrapping, key;
    // Two handles come in, so each lookup is given a code that says which one was wrong. A missing
    // login is passed on unchanged, because the host can cure it by logging in.
    if (CK_RV rv = hidp11::find_key(t, hWrappingKey, wrapping); rv != CKR_OK)
      return rv == CKR_USER_NOT_LOGGED_IN ? rv : CKR_WRAPPING_KEY_HANDLE_INVALID;
    if (usage_allowed(*wrapping, CKA_WRAP) != CKR_OK) return CKR_WRAPPED_KEY_INVALID;
    if (CK_RV rv = hidp11::find_key(t, hKey, key); rv != CKR_OK)
      return rv == CKR_USER_NOT_LOGGED_IN ? rv : CKR_KEY_HANDLE_INVALID;
    // The usage test serves here for a different attribute: the key to be wrapped must carry
    // CKA_EXTRACTABLE as a single CK_TRUE byte. A key without the attribute is refused like one
    // that says no.
    if (usage_allowed(*key, CKA_EXTRACTABLE) != CKR_OK) return CKR_KEY_NOT_WRAPPABLE;
    if (!pulLen) return CKR_ARGUMENTS_BAD;
    // The wrapping key chooses the context; the key being wrapped is only its input.
    auto ctx = context_for(*m, wrapping, t);
    if (!ctx) return CKR_MECHANISM_INVALID;
    return ctx->wrap_key(*key, out, pulLen);
  });
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR wrapped,
                  CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR phKey) {
  return with_session(__func__, h, [&](pkcs11_session& s, pkcs11_token& token) -> CK_RV {
    // Null wrapped bytes are accepted only with length 0.
    if (!m || !phKey || (!wrapped && wrappedLen)) return CKR_ARGUMENTS_BAD;
    hidp11::object_ptr key;
    if (CK_RV rv = hidp11::find_key(token, hKey, key); rv != CKR_OK)
      return rv == CKR_USER_NOT_LOGGED_IN ? rv : CKR_UNWRAPPING_KEY_HANDLE_INVALID;
    if (usage_allowed(*key, CKA_UNWRAP) != CKR_OK) return CKR_WRAPPED_KEY_INVALID;
    if (CK_RV rv = hidp11::check_new_key_template(t, n); rv != CKR_OK) return rv;
    // The key type must be there at full size, and -1 counts as not given. This test also makes
    // the plain read of type->pValue possible when the class is chosen below.
    const CK_ATTRIBUTE* type = attribute(t, n, CKA_KEY_TYPE);
    if (!type || !type->pValue || type->ulValueLen != sizeof(CK_KEY_TYPE) ||
        *static_cast<const CK_KEY_TYPE*>(type->pValue) == static_cast<CK_KEY_TYPE>(-1))
      return CKR_TEMPLATE_INCOMPLETE;
    CK_OBJECT_CLASS cls = hidp11::template_class(t, n);
    // A template without a class gets one from its key type: CKK_RSA becomes a private key, and
    // anything else, CKK_AES for instance, a secret key.
    if (cls == static_cast<CK_OBJECT_CLASS>(-1))
      cls = *static_cast<const CK_KEY_TYPE*>(type->pValue) == CKK_RSA ? CKO_PRIVATE_KEY : CKO_SECRET_KEY;
    hidp11::object_ptr fresh;
    if (CK_RV rv = hidp11::new_key_object(s, cls, t, n, fresh); rv != CKR_OK) return rv;
    // The unwrapping key decides the context. The fresh object only receives the result.
    auto ctx = context_for(*m, key, token);
    if (!ctx) return CKR_MECHANISM_INVALID;
    // An unwrapped key was outside the token: it was never local nor always sensitive.
    hidp11::pkcs11_attribute_mgr& a = fresh->attributes();
    // Generated keys have their mechanism passed to mark_generated. An unwrapped key was made
    // elsewhere and has none to name, so the value for "unavailable" is stored.
    a.set_ulong(CKA_KEY_GEN_MECHANISM, hidp11::kStoredUnavailable);
    a.set_bool(CKA_LOCAL, false);
    a.set_bool(CKA_ALWAYS_SENSITIVE, false);
    a.set_bool(CKA_NEVER_EXTRACTABLE, false);
    a.set_bool(CKA_EXTRACTABLE, true);
    if (CK_RV rv = hidp11::load_objects(token); rv != CKR_OK) return rv;
    // By now the token's objects are loaded and the attributes are set, so a successful unwrap
    // leaves only the keeping to do.
    if (CK_RV rv = ctx->unwrap_key(wrapped, wrappedLen, *fresh); rv != CKR_OK) return rv;
    return keep_new(s, token, fresh, phKey);
  });
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_PTR t,
                  CK_ULONG n, CK_OBJECT_HANDLE_PTR phKey) {
  return with_session(__func__, h, [&](pkcs11_session& s, pkcs11_token& token) -> CK_RV {
    if (!m || !phKey) return CKR_ARGUMENTS_BAD;
    hidp11::object_ptr key;
    if (CK_RV rv = hidp11::find_key(token, hKey, key); rv != CKR_OK) return rv;
    if (CK_RV rv = hidp11::check_new_key_template(t, n); rv != CKR_OK) return rv;
    hidp11::object_ptr fresh;
    // The derived object is always made as a secret key, whatever the base key is.
    if (CK_RV rv = hidp11::new_key_object(s, CKO_SECRET_KEY, t, n, fresh); rv != CKR_OK) return rv;
    auto ctx = context_for(*m, key, token);
    if (!ctx) return CKR_MECHANISM_INVALID;
    if (CK_RV rv = hidp11::load_objects(token); rv != CKR_OK) return rv;
    // The context was built around the base key, and the fresh object takes the derived value.
    if (CK_RV rv = ctx->derive_key(*fresh); rv != CKR_OK) return rv;
    return keep_new(s, token, fresh, phKey);
  });
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG) {
  // The seed is not read: only the session is checked. C_GenerateRandom draws its bytes from the
  // token without it.
  return with_session(__func__, h, [&](pkcs11_session&, pkcs11_token&) -> CK_RV { return CKR_OK; });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR pRandom, CK_ULONG ulLen) {
  return with_session(__func__, h, [&](pkcs11_session&, pkcs11_token& t) -> CK_RV {
    // Asking for no bytes with a null pointer is allowed.
    if (!pRandom && ulLen) return CKR_ARGUMENTS_BAD;
    return t.generate_random(pRandom, ulLen);
  });
}

// ---- vendor extensions ----

CK_RV M_GetUserInfo(CK_SLOT_ID slotID, CK_ULONG userType, M_USER_INFO* pInfo) {
  // This works on a slot, so no session has to be open. Calling locked() directly, without
  // standard(), leaves the token's own codes untranslated.
  return core().locked([&]() -> CK_RV {
    pkcs11_token* t = core().token(slotID);
    if (!t) return CKR_DEVICE_REMOVED;
    return t->user_info(userType, pInfo);
  });
}

CK_RV M_UnblockUserPin(CK_SESSION_HANDLE hSession, CK_UTF8CHAR* pOfficerPin, CK_ULONG ulOfficerPinLen,
                       CK_UTF8CHAR* pNewPin, CK_ULONG ulNewPinLen) {
  return vendor_session(hSession, [&](pkcs11_session&, pkcs11_token& t) -> CK_RV {
    // No login state is tested here, because the officer's PIN comes with the call.
    return t.unblock_user_pin(pOfficerPin, ulOfficerPinLen, pNewPin, ulNewPinLen);
  });
}

CK_RV M_SetTokenLabel(CK_SESSION_HANDLE hSession, const char* label) {
  return vendor_session(hSession, [&](pkcs11_session&, pkcs11_token& t) -> CK_RV {
    if (!label) return CKR_ARGUMENTS_BAD;
    return t.set_label(label, 32);
  });
}

CK_RV M_FormatToken(CK_SESSION_HANDLE hSession, const token_init_template* pTemplate) {
  return vendor_session(hSession, [&](pkcs11_session& s, pkcs11_token& t) -> CK_RV {
    if (!pTemplate) return CKR_ARGUMENTS_BAD;
    // Only the security officer formats, and only while nobody else has the token open in this process
    // or is logged in to it in another.
    if (s.state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
    // The calling session is itself on the slot and counts as one, so a count of 2 or more means
    // that another session is open.
    if (core().sessions_on(s.slot) > 1) return CKR_SESSION_EXISTS;
    // The length is bounded by the field's size, so a PIN that fills the field without a closing
    // NUL is not read past its end.
    const size_t so_length = strnlen(pTemplate->so_pin, sizeof pTemplate->so_pin);
    // The minimum comes from the same template: a PIN of 6 characters with so_min 8 is refused
    // before the token is touched.
    if (so_length < pTemplate->so_min) return CKR_PIN_LEN_RANGE;
    return t.format_as_only_login(*pTemplate, so_length);
  });
}

}  // extern "C"

// ---- function lists ----

namespace {

// The function list's C_GetSlotInfo: the slot's versions carry the token's minor numbers.
CK_RV list_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  // The export takes and releases the lock by itself, and the lock is then taken again for the
  // versions. The token may be gone in between, which is why it is looked up anew.
  CK_RV rv = C_GetSlotInfo(slotID, pInfo);
  if (rv != CKR_OK) return rv;
  core().locked([&]() -> CK_RV {
    pkcs11_token* t = core().token(slotID);
    // Without a token, or when the refresh fails, the {6, 1} written by slot_info stays. A token
    // whose hardware minor is 5 is shown as {6, 5}.
    if (t && t->refresh_info() == CKR_OK) {
      pInfo->hardwareVersion = {6, t->info().hardwareVersion.minor};
      pInfo->firmwareVersion = {6, t->info().firmwareVersion.minor};
    }
    return CKR_OK;
  });
  return rv;
}

// The function list's C_GetTokenInfo: version majors 6, and the model series' initial.
CK_RV list_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  CK_RV rv = C_GetTokenInfo(slotID, pInfo);
  if (rv != CKR_OK) return rv;
  // These changes touch only the host's copy. The token's own record keeps its real versions and
  // model, which the directly exported C_GetTokenInfo gives.
  pInfo->hardwareVersion.major = 6;
  pInfo->firmwareVersion.major = 6;
  pInfo->model[0] = static_cast<CK_UTF8CHAR>(hidp11::kModel[0]);
  // The NUL ends the model after one character for a host that reads it as a C string.
  pInfo->model[1] = 0;
  return rv;
}

// The standard list, with the slot and token information entries that the list alone hands out.
constexpr CK_FUNCTION_LIST make_function_list() {
// The macro turns each function name into one initialiser. They are matched to the structure's
// members by position, so the order of the names must follow CK_FUNCTION_LIST.
#define VELMORIN_P11_ENTRY(name) name,
  // 2.2: the version the module has always announced.
  CK_FUNCTION_LIST l = {{2, 2}, VELMORIN_P11_FUNCTIONS(VELMORIN_P11_ENTRY)};
#undef VELMORIN_P11_ENTRY
  // The macro has put the exports themselves in these two places. They are replaced afterwards, so
  // a host that goes through the list gets the adjusted versions and one that calls the exported
  // symbols does not.
  l.C_GetSlotInfo = list_GetSlotInfo;
  l.C_GetTokenInfo = list_GetTokenInfo;
  return l;
}
// Not const, because C_GetFunctionList hands out a plain pointer to it. It has static storage, so
// that pointer does not depend on C_Initialize or C_Finalize.
CK_FUNCTION_LIST function_list = make_function_list();

// The entries are matched by position to the members of M_EXT_FUNCTION_LIST, so a new function
// must go where the structure has it.
M_EXT_FUNCTION_LIST ext_function_list = {
    1, M_GetUserInfo, M_GetExtFunctionList, M_UnblockUserPin, M_SetTokenLabel, M_FormatToken,
};

}  // namespace

extern "C" {

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  // Neither the core nor the lock is used, because a host fetches this list first and reaches
  // C_Initialize through it.
  if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &function_list;
  return CKR_OK;
}

CK_RV M_GetExtFunctionList(M_EXT_FUNCTION_LIST** ppList) {
  // Like the standard list, this one can be fetched before C_Initialize.
  if (!ppList) return CKR_ARGUMENTS_BAD;
  *ppList = &ext_function_list;
  return CKR_OK;
}

}  // extern "C"
